#include "kelvane/InputDataset.h"

#include "common/BackgroundWrites.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/MetaImageCheck.h"
#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "fem/MeshFileReader.h"
#include "kelvane/SimulationData.h"

#include <itkImageFileReader.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace vexa
{

namespace
{

constexpr unsigned int kRandomSeed = 87584359;
const char * const     kProbabilityFiles[] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };
// The tensor reader raises every eigenvalue to at least this.
constexpr double kTensorFloor = 1e-10;
// The probability maps are stored as bytes, 255 for certainty.
constexpr double kProbabilityScale = 255.0;
// Seed voxels where the tissue maps (the vessels left out) add up to less
// than this lie outside the brain.
constexpr double kSeedTissueFloor = 0.01;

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

} // namespace

void
ScaleProbabilityImage(FloatImageType * image, unsigned int numberOfThreads)
{
  float * v = image->GetBufferPointer();
  ParallelFor(ResolveThreadCount(numberOfThreads),
              0,
              image->GetLargestPossibleRegion().GetNumberOfPixels(),
              [v](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t n = begin; n < end; ++n)
                {
                  v[n] = static_cast<float>(static_cast<double>(v[n]) / kProbabilityScale);
                }
              });
}

void
CleanTumorSeed(LabelImageType *                          seed,
               const DynArray<FloatImageType::Pointer> & probabilities,
               unsigned int                              numberOfThreads)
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
  ParallelFor(ResolveThreadCount(numberOfThreads),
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
                  if (sum < kSeedTissueFloor)
                  {
                    s[n] = 0;
                  }
                }
              });
}

float
NormalizeTensors(TensorImageType * tensors, const FloatImageType * meanDiffusivity, unsigned int numberOfThreads)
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
  ParallelFor(ResolveThreadCount(numberOfThreads),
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

namespace
{

// The textures of the early-infiltration class are optional; with them the
// class shows in T1, T2 and FLAIR, and in T1Gad with its T1 texture.
const char * const CoreTextureNames[] = { "t1_6.mha", "t2_6.mha", "flair_6.mha" };

struct TextureFiles
{
  std::vector<FloatImageType::Pointer> images;
  std::vector<std::exception_ptr>      errors;
  // Of each file whose whole check passed, its stamp at the check.
  std::vector<FileStamp> checked;
};

const std::vector<std::string> &
TextureNames()
{
  static const std::vector<std::string> names = []
  {
    std::vector<std::string> list;
    for (const char * modality : { "t1", "t2", "flair" })
    {
      for (int k = 1; k <= 5; ++k)
      {
        list.push_back(std::string(modality) + "_" + std::to_string(k) + ".mha");
      }
    }
    for (const char * name : { "gad_6.mha", "t1_bg.mha", "t2_bg.mha" })
    {
      list.push_back(name);
    }
    for (const char * name : CoreTextureNames)
    {
      list.push_back(name);
    }
    return list;
  }();
  return names;
}

// Every texture file of the dataset, several at once; a failure is kept for
// the file's turn. With headersOnly the images carry the grid but no pixels.
void
ReadTextureFiles(const std::string & input, bool headersOnly, unsigned int threads, TextureFiles & files)
{
  const std::vector<std::string> & names = TextureNames();
  files.images.assign(names.size(), nullptr);
  files.errors.assign(names.size(), nullptr);
  if (headersOnly)
  {
    files.checked.assign(names.size(), FileStamp());
  }
  ParallelFor(std::min<unsigned int>(threads, static_cast<unsigned int>(names.size())),
              0,
              names.size(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t k = begin; k < end; ++k)
                {
                  const std::string file = input + "textures/" + names[k];
                  if (k >= names.size() - std::size(CoreTextureNames) && !std::filesystem::exists(file))
                  {
                    continue;
                  }
                  try
                  {
                    if (headersOnly)
                    {
                      // The whole check before the mechanics, so that a damaged
                      // texture ends the run before anything is written; the
                      // pixels are read only after the mechanics' memory peak.
                      // A missing file is left to the reader, whose message names it.
                      if (std::filesystem::exists(file))
                      {
                        const FileStamp before = StampFile(file);
                        CheckMetaImageFile(file, MetaImageContent::Scalar);
                        if (StampFile(file) == before)
                        {
                          files.checked[k] = before;
                        }
                      }
                      auto reader = itk::ImageFileReader<FloatImageType>::New();
                      reader->SetFileName(file);
                      reader->UpdateOutputInformation();
                      files.images[k] = reader->GetOutput();
                    }
                    else if (k < files.checked.size())
                    {
                      files.images[k] = ReadCheckedFloatImage(file, files.checked[k]);
                    }
                    else
                    {
                      files.images[k] = ReadFloatImage(file);
                    }
                  }
                  catch (...)
                  {
                    files.errors[k] = std::current_exception();
                  }
                }
              });
}

// The textures in the order of the dataset's lists, each checked against the
// labels (the first failure in that order is raised); with assign they are
// handed to the run.
void
TakeTextures(SimulationData & data, TextureFiles & files, bool assign, bool report)
{
  const std::string textures = data.InputPath + "textures/";
  const std::string labelsFile = data.InputPath + "labels.mha";
  auto              read = [&](const std::string & name)
  {
    const std::vector<std::string> & names = TextureNames();
    const std::size_t                k = std::find(names.begin(), names.end(), name) - names.begin();
    if (files.errors[k])
    {
      std::rethrow_exception(files.errors[k]);
    }
    FloatImageType::Pointer texture = files.images[k];
    files.images[k] = nullptr;
    CheckGrid(texture, textures + name, data.HealthyLabels, labelsFile);
    return texture;
  };
  // Checked only, the textures go to lists of their own.
  DynArray<FloatImageType::Pointer>   t1, t2, gad, flair;
  FloatImageType::Pointer             t1Background, t2Background;
  DynArray<FloatImageType::Pointer> & T1 = assign ? data.T1Textures : t1;
  DynArray<FloatImageType::Pointer> & T2 = assign ? data.T2Textures : t2;
  DynArray<FloatImageType::Pointer> & Gad = assign ? data.GadTextures : gad;
  DynArray<FloatImageType::Pointer> & FLAIR = assign ? data.FLAIRTextures : flair;
  T1.Clear();
  T2.Clear();
  Gad.Clear();
  FLAIR.Clear();
  for (int k = 1; k <= 5; ++k)
  {
    T1.Append(read("t1_" + std::to_string(k) + ".mha"));
  }
  for (int k = 1; k <= 5; ++k)
  {
    T2.Append(read("t2_" + std::to_string(k) + ".mha"));
  }
  // The T1 textures again, as images of their own on the same pixels (no
  // stage writes into a texture): the bytes that reading the files again
  // would give, without the memory.
  for (unsigned int k = 0; k < 5; ++k)
  {
    Gad.Append(assign ? ShareImagePixels(T1[k].GetPointer()) : T1[k]);
  }
  Gad.Append(read("gad_6.mha"));
  for (int k = 1; k <= 5; ++k)
  {
    FLAIR.Append(read("flair_" + std::to_string(k) + ".mha"));
  }
  (assign ? data.T1Background : t1Background) = read("t1_bg.mha");
  (assign ? data.T2Background : t2Background) = read("t2_bg.mha");

  // Half a set of core textures is refused: which images would show the core
  // would then be a guess.
  std::string present;
  std::string absent;
  for (const char * name : CoreTextureNames)
  {
    std::string & list = std::filesystem::exists(textures + name) ? present : absent;
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  Log * log = Log::GetInstance();
  if (present.empty())
  {
    if (report)
    {
      log->WriteString("No core textures (t1_6.mha, t2_6.mha, flair_6.mha): the early infiltration stays out of the "
                       "MR images\n");
    }
    return;
  }
  if (!absent.empty())
  {
    vexaExceptionMacro("The textures in " << textures << " hold " << present << " but not " << absent
                                          << ": the core textures t1_6.mha, t2_6.mha and flair_6.mha come together");
  }
  T1.Append(read(CoreTextureNames[0]));
  T2.Append(read(CoreTextureNames[1]));
  FLAIR.Append(read(CoreTextureNames[2]));
  Gad.Append(assign ? ShareImagePixels(T1[5].GetPointer()) : T1[5]);
  if (report)
  {
    log->WriteString("Core textures found: the early infiltration takes part in T1Gad, T1, T2 and FLAIR\n");
  }
}

} // namespace

void
LoadInputDataset(SimulationData & data, bool deferTexturePixels)

{
  Log *              log = Log::GetInstance();
  const std::string  input = data.InputPath;
  const unsigned int threads = ResolveThreadCount(*data.Parameters);
  RandomGenerator::GetInstance()->Seed(kRandomSeed);

  // Unless they are deferred, the texture files are read concurrently with
  // the rest of the dataset, and taken in order at their step.
  TextureFiles textureFiles;
  // Joined on every way out, also when a read below fails first.
  std::optional<ConcurrentTask> textureReader;
  if (!deferTexturePixels)
  {
    textureReader.emplace([&] { ReadTextureFiles(input, false, threads, textureFiles); });
  }

  log->WriteString("Reading VTK mesh...\n");
  data.HealthyMesh = ReadMeshFile(input + "mesh.vtk");

  log->WriteString("Reading voxel labels...\n");
  const std::string labelsFile = input + "labels.mha";
  data.HealthyLabels = ReadLabelImage(labelsFile);
  CheckLabelCodes(data.HealthyLabels, labelsFile);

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
    CheckGrid(map, input + name, data.HealthyLabels, labelsFile);
    ScaleProbabilityImage(map, threads);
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
  CheckGrid(data.Seed, seedFile, data.HealthyLabels, labelsFile);
  CleanTumorSeed(data.Seed, data.Probabilities, threads);
  // An empty seed would fail only after the whole mass effect.
  {
    const unsigned char * s = data.Seed->GetBufferPointer();
    const std::size_t     count = data.Seed->GetLargestPossibleRegion().GetNumberOfPixels();
    if (std::find_if(s, s + count, [](unsigned char v) { return v != 0; }) == s + count)
    {
      vexaExceptionMacro("The tumor seed " << seedFile << " has no voxel inside the brain");
    }
  }
  BackgroundWrites::Submit([file = data.OutputPath + data.DatasetName + "_seed.mha",
                            view = ShareImagePixels(data.Seed.GetPointer())] { WriteImage(file, view); });

  log->WriteString("Reading diffusion tensor image...\n");
  const std::string tensorFile = input + "dti.mha";
  {
    auto reader = DTImageReader::New();
    reader->ReadFile(tensorFile.c_str());
    data.Tensors = reader->GetOutput();
  }
  CheckGrid(data.Tensors, tensorFile, data.HealthyLabels, labelsFile);

  log->WriteString("Obtaining MD image...\n");
  {
    auto source = DTImageScalarSource::New();
    source->SetNumberOfWorkUnits(threads);
    source->SetInput(data.Tensors);
    data.MeanDiffusivity = source->GetMDImage();
  }

  log->WriteString("Scaling DT image...\n");
  NormalizeTensors(data.Tensors, data.MeanDiffusivity, threads);

  log->WriteString("Reading precomputed texture images...\n");
  if (deferTexturePixels)
  {
    // Only the headers now, so that a missing file or one on another grid
    // stops the run here, before the mechanics.
    ReadTextureFiles(input, true, threads, textureFiles);
    TakeTextures(data, textureFiles, false, true);
    data.TexturesDeferred = true;
    data.CheckedTextures = std::move(textureFiles.checked);
    return;
  }
  textureReader->Join();
  TakeTextures(data, textureFiles, true, true);
}

void
ReadDeferredTextures(SimulationData & data)
{
  if (!data.TexturesDeferred)
  {
    return;
  }
  TextureFiles files;
  files.checked = std::move(data.CheckedTextures);
  ReadTextureFiles(data.InputPath, false, ResolveThreadCount(*data.Parameters), files);
  TakeTextures(data, files, true, false);
  data.TexturesDeferred = false;
}

} // namespace vexa
