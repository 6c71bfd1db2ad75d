#include "kelvane/InputDataset.h"

#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "kelvane/ImageIO.h"
#include "kelvane/MeshFileReader.h"
#include "kelvane/SimulationData.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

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

// Codes above 9 have no material: the mechanics would index past its table.
void
CheckLabelCodes(const LabelImageType * labels, const std::string & fileName)
{
  constexpr unsigned char kLargestCode = 9;
  const unsigned char *   v = labels->GetBufferPointer();
  const std::size_t       count = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned char *   bad = std::find_if(v, v + count, [](unsigned char c) { return c > kLargestCode; });
  if (bad != v + count)
  {
    const auto        size = labels->GetLargestPossibleRegion().GetSize();
    const std::size_t n = static_cast<std::size_t>(bad - v);
    vexaExceptionMacro(fileName << ": voxel (" << n % size[0] << ", " << n / size[0] % size[1] << ", "
                                << n / size[0] / size[1] << ") holds the label code " << int(*bad)
                                << "; the known codes are 0 to " << int(kLargestCode));
  }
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

// The textures of the early-infiltration class are optional; with them the
// class shows in T1, T2 and FLAIR, and in T1Gad with its T1 texture. Half a
// set is refused: which images would show the core would then be a guess.
template<typename Read>
void
ReadCoreTextures(SimulationData & data, const std::string & textures, Read && read)
{
  const char * const names[] = { "t1_6.mha", "t2_6.mha", "flair_6.mha" };
  std::string        present;
  std::string        absent;
  for (const char * name : names)
  {
    std::string & list = std::filesystem::exists(textures + name) ? present : absent;
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  Log * log = Log::GetInstance();
  if (present.empty())
  {
    log->WriteString("No core textures (t1_6.mha, t2_6.mha, flair_6.mha): the early infiltration stays out of the "
                     "MR images\n");
    return;
  }
  if (!absent.empty())
  {
    vexaExceptionMacro("The textures in " << textures << " hold " << present << " but not " << absent
                                          << ": the core textures t1_6.mha, t2_6.mha and flair_6.mha come together");
  }
  data.T1Textures.Append(read(names[0]));
  data.T2Textures.Append(read(names[1]));
  data.FLAIRTextures.Append(read(names[2]));
  data.GadTextures.Append(Copy(data.T1Textures[5]));
  log->WriteString("Core textures found: the early infiltration takes part in T1Gad, T1, T2 and FLAIR\n");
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

  log->WriteString("Reading VTK mesh...\n");
  data.Mesh = ReadMeshFile(input + "mesh.vtk");

  log->WriteString("Reading voxel labels...\n");
  const std::string labelsFile = input + "labels.mha";
  data.Labels = ReadLabelImage(labelsFile);
  CheckLabelCodes(data.Labels, labelsFile);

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
      // A damaged map is reported for what it is; only absent ones are listed.
      if (std::filesystem::exists(input + name))
      {
        throw;
      }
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
  data.Seed = ReadMaskImage(seedFile);
  CheckGrid(data.Seed, seedFile, data.Labels, labelsFile);
  CleanTumorSeed(data.Seed, data.Probabilities);
  // An empty seed would fail only after the whole mass effect.
  {
    const unsigned char * s = data.Seed->GetBufferPointer();
    const std::size_t     count = data.Seed->GetLargestPossibleRegion().GetNumberOfPixels();
    if (std::find_if(s, s + count, [](unsigned char v) { return v != 0; }) == s + count)
    {
      vexaExceptionMacro("The tumor seed " << seedFile << " has no voxel inside the brain");
    }
  }
  WriteImage(data.OutputPath + data.DatasetName + "_seed.mha", data.Seed.GetPointer());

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
  const std::string textures = input + "textures/";
  auto              read = [&](const std::string & name)
  {
    FloatImageType::Pointer texture = ReadFloatImage(textures + name);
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
  ReadCoreTextures(data, textures, read);
}

} // namespace vexa
