#include "kelvane/InputDataset.h"

#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "kelvane/BackgroundWrites.h"
#include "kelvane/ImageIO.h"
#include "kelvane/SimulationData.h"

#include <vtkUnstructuredGridReader.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

namespace vexa
{

namespace
{

constexpr unsigned int kRandomSeed = 87584359;
const char * const     kProbabilityFiles[] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };
// The tensor reader raises every eigenvalue to at least this.
constexpr double kTensorFloor = 1e-10;

unsigned int
Threads()
{
  const unsigned int cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 2;
}

// Every volume is paired with the labels voxel by voxel, never resampled.
void
CheckGrid(const itk::ImageBase<3> * image,
          const std::string &       fileName,
          const LabelImageType *    labels,
          const std::string &       labelsFile)
{
  if (!SameGrid(image, labels))
  {
    vexaExceptionMacro(fileName << " is not on the grid of " << labelsFile << ": it has " << DescribeGrid(image)
                                << ", the labels have " << DescribeGrid(labels));
  }
}

vtkSmartPointer<vtkUnstructuredGrid>
ReadMesh(const std::string & fileName)
{
  // Checked here: an empty grid would otherwise surface only deep in the
  // mechanics, far from its cause.
  if (!std::filesystem::is_regular_file(fileName))
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName << ": no such file");
  }
  auto reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->SetFileName(fileName.c_str());
  reader->Update();
  vtkSmartPointer<vtkUnstructuredGrid> mesh = reader->GetOutput();
  if (reader->GetErrorCode() != 0 || mesh == nullptr || mesh->GetNumberOfPoints() == 0 || mesh->GetNumberOfCells() == 0)
  {
    vexaExceptionMacro("Cannot read the mesh " << fileName
                                               << ": it is not a VTK unstructured grid with points and cells");
  }
  return mesh;
}

// A second, independent copy: the Gad list holds the T1 textures again.
FloatImageType::Pointer
Copy(const FloatImageType * image)
{
  FloatImageType::Pointer copy = NewImageOnGrid<FloatImageType>(image);
  std::memcpy(copy->GetBufferPointer(),
              image->GetBufferPointer(),
              image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(float));
  return copy;
}

} // namespace

void
ScaleProbabilityImage(FloatImageType * image)
{
  float * v = image->GetBufferPointer();
  ParallelFor(Threads(),
              0,
              image->GetLargestPossibleRegion().GetNumberOfPixels(),
              [v](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t n = begin; n < end; ++n)
                {
                  v[n] = static_cast<float>(static_cast<double>(v[n]) / 255.0);
                }
              });
}

void
CleanTumorSeed(LabelImageType * seed, const DynArray<FloatImageType::Pointer> & probabilities)
{
  // With no map there is no anatomy to clean against (and no "all but the
  // last" range); the dataset is refused before this, so this is a guard.
  if (probabilities.GetSize() == 0)
  {
    vexaExceptionMacro("Cannot clean the tumor seed: no probability map");
  }
  const unsigned int         used = probabilities.GetSize() - 1;
  std::vector<const float *> maps(used);
  for (unsigned int i = 0; i < used; ++i)
  {
    maps[i] = probabilities[i]->GetBufferPointer();
  }
  unsigned char * s = seed->GetBufferPointer();
  ParallelFor(Threads(),
              0,
              seed->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t n = begin; n < end; ++n)
                {
                  float sum = 0.0f;
                  for (const float * m : maps)
                  {
                    sum += m[n];
                  }
                  if (sum < 0.01)
                  {
                    s[n] = 0;
                  }
                }
              });
}

float
NormalizeTensors(TensorImageType * tensors, const FloatImageType * meanDiffusivity)
{
  const float *     md = meanDiffusivity->GetBufferPointer();
  const std::size_t count = meanDiffusivity->GetLargestPossibleRegion().GetNumberOfPixels();
  float             largest = 0.0f;
  for (std::size_t n = 0; n < count; ++n)
  {
    largest = std::max(largest, md[n]);
  }
  // s would be 0, or scale the reader's floor up to a unit tensor: either
  // way the run would simulate diffusion that the dataset does not have.
  if (!(largest > kTensorFloor * 1.01))
  {
    vexaExceptionMacro("The diffusion tensors hold no diffusion: their largest mean diffusivity is " << largest);
  }
  const float       s = 3.0f * largest;
  DiffusionTensor * t = tensors->GetBufferPointer();
  ParallelFor(Threads(),
              0,
              tensors->GetLargestPossibleRegion().GetNumberOfPixels(),
              [t, s](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t n = begin; n < end; ++n)
                {
                  t[n] /= s;
                }
              });
  return s;
}

void
LoadInputDataset(SimulationData & data)
{
  Log *             log = Log::GetInstance();
  const std::string input = data.InputPath;
  RandomGenerator::GetInstance()->Seed(kRandomSeed);

  // The textures are read concurrently with the rest of the dataset, one
  // file per worker, and checked against the labels where they are taken.
  const std::string        textures = input + "textures/";
  std::vector<std::string> textureNames;
  for (const char * modality : { "t1", "t2", "flair" })
  {
    for (int k = 1; k <= 5; ++k)
    {
      textureNames.push_back(std::string(modality) + "_" + std::to_string(k) + ".mha");
    }
  }
  for (const char * name : { "gad_6.mha", "t1_bg.mha", "t2_bg.mha" })
  {
    textureNames.push_back(name);
  }
  std::vector<FloatImageType::Pointer> textureImages(textureNames.size());
  std::vector<std::exception_ptr>      textureErrors(textureNames.size());
  std::thread                          textureReader(
    [&]
    {
      ParallelFor(std::min<unsigned int>(Threads(), static_cast<unsigned int>(textureNames.size())),
                  0,
                  textureNames.size(),
                  [&](std::size_t begin, std::size_t end, unsigned int)
                  {
                    for (std::size_t k = begin; k < end; ++k)
                    {
                      try
                      {
                        textureImages[k] = ReadFloatImage(textures + textureNames[k]);
                      }
                      catch (...)
                      {
                        textureErrors[k] = std::current_exception();
                      }
                    }
                  });
    });
  // Joined on every way out, also when a read below fails first.
  struct Joiner
  {
    std::thread & thread;
    ~Joiner()
    {
      if (thread.joinable())
      {
        thread.join();
      }
    }
  } joiner{ textureReader };

  log->WriteString("Reading VTK mesh...\n");
  data.Mesh = ReadMesh(input + "mesh.vtk");

  log->WriteString("Reading voxel labels...\n");
  const std::string labelsFile = input + "labels.mha";
  data.Labels = ReadLabelImage(labelsFile);

  log->WriteString("Reading anatomical probabilities...\n");
  data.Probabilities.Clear();
  std::string missing;
  for (const char * name : kProbabilityFiles)
  {
    FloatImageType::Pointer map;
    try
    {
      map = ReadFloatImage(input + name);
    }
    catch (...)
    {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
      continue;
    }
    CheckGrid(map, input + name, data.Labels, labelsFile);
    ScaleProbabilityImage(map);
    data.Probabilities.Append(map);
  }
  // The later stages take the five maps by position; with one left out the
  // following ones would stand for the wrong tissues.
  if (!missing.empty())
  {
    vexaExceptionMacro("The dataset in " << input << " lacks readable probability maps (" << missing
                                         << "); the simulation needs all five of "
                                            "p_white.mha, p_gray.mha, p_csf.mha, p_dura.mha and p_vessel.mha");
  }

  log->WriteString("Reading tumor seed image...\n");
  const std::string seedFile = data.Parameters->GetDeformationSeedFileName();
  data.Seed = ReadLabelImage(seedFile);
  CheckGrid(data.Seed, seedFile, data.Labels, labelsFile);
  CleanTumorSeed(data.Seed, data.Probabilities);
  BackgroundWrites::Submit([file = data.OutputPath + data.DatasetName + "_seed.mha",
                            view = BackgroundWrites::View(data.Seed.GetPointer())] { WriteImage(file, view); });

  log->WriteString("Reading diffusion tensor image...\n");
  const std::string tensorFile = input + "dti.mha";
  {
    auto reader = DTImageReader::New();
    reader->ReadFile(tensorFile.c_str());
    data.Tensors = reader->GetOutput();
  }
  CheckGrid(data.Tensors, tensorFile, data.Labels, labelsFile);

  log->WriteString("Obtaining MD image...\n");
  {
    auto source = DTImageScalarSource::New();
    source->SetInput(data.Tensors);
    data.MeanDiffusivity = source->GetMDImage();
  }

  log->WriteString("Scaling DT image...\n");
  NormalizeTensors(data.Tensors, data.MeanDiffusivity);

  log->WriteString("Reading precomputed texture images...\n");
  textureReader.join();
  textureReader = std::thread();
  auto read = [&](const std::string & name)
  {
    const std::size_t k = std::find(textureNames.begin(), textureNames.end(), name) - textureNames.begin();
    if (textureErrors[k])
    {
      std::rethrow_exception(textureErrors[k]);
    }
    FloatImageType::Pointer texture = textureImages[k];
    textureImages[k] = nullptr;
    CheckGrid(texture, textures + name, data.Labels, labelsFile);
    return texture;
  };
  data.T1Textures.Clear();
  data.T2Textures.Clear();
  data.GadTextures.Clear();
  data.FLAIRTextures.Clear();
  for (int k = 1; k <= 5; ++k)
  {
    data.T1Textures.Append(read("t1_" + std::to_string(k) + ".mha"));
  }
  for (int k = 1; k <= 5; ++k)
  {
    data.T2Textures.Append(read("t2_" + std::to_string(k) + ".mha"));
  }
  // The T1 textures again, as images of their own, then the enhancing
  // tissue's: copying gives exactly what reading the same files again would.
  for (unsigned int k = 0; k < 5; ++k)
  {
    data.GadTextures.Append(Copy(data.T1Textures[k]));
  }
  data.GadTextures.Append(read("gad_6.mha"));
  for (int k = 1; k <= 5; ++k)
  {
    data.FLAIRTextures.Append(read("flair_" + std::to_string(k) + ".mha"));
  }
  data.T1Background = read("t1_bg.mha");
  data.T2Background = read("t2_bg.mha");
}

} // namespace vexa
