// Loading a dataset into a run: the steps and their messages, the scaling of
// maps and tensors, the seed cleaning, and the refusals of unusable datasets,
// on copies of the tiny phantom with one thing broken.

#include "kelvane/InputDataset.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "common/Log.h"
#include "common/RandomGenerator.h"
#include "kelvane/SimulationData.h"
#include "phantom/PhantomGenerator.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridWriter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using vexa::FloatImageType;
using vexa::LabelImageType;

// The position in this array is the step number that MessagesThrough and StoppedAfterStep use,
// from 0 for the mesh to 7 for the textures. A new message shifts the numbers in the tests and the
// bound 8 in StoppedAfterStep.
const char * const kMessages[] = { "Reading VTK mesh...\n",
                                   "Reading voxel labels...\n",
                                   "Reading anatomical probabilities...\n",
                                   "Reading tumor seed image...\n",
                                   "Reading diffusion tensor image...\n",
                                   "Obtaining MD image...\n",
                                   "Scaling DT image...\n",
                                   "Reading precomputed texture images...\n" };
const char * const kCoreFound = "Core textures found: the early infiltration takes part in T1Gad, T1, T2 and FLAIR\n";

// The tiny phantom, generated once; removed when the tests end.
class TinyDataset : public ::testing::Environment
{
public:
  // Static, so that the fixture and the tests can reach the path without the environment object.
  // It is set in SetUp, which GoogleTest runs before the first test.
  static std::string root;
  void
  SetUp() override
  {
    root = vexa_test::MakeScratchDirectory("dataset-phantom");
    vexa::PhantomGenerator generator;
    generator.SetPreset(vexa::FindPhantomPreset("tiny"));
    generator.Generate(root + "/dataset");
  }
};
std::string        TinyDataset::root;
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so there is no matching delete here.
const auto * const kEnvironment = ::testing::AddGlobalTestEnvironment(new TinyDataset);

// A run's data on a copy of the dataset that a test may break, with the log
// written to a file of its own.
class InputDataset : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    m_Root = m_Scratch.Path();
    // Each test gets its own copy, so a file removed or overwritten in one test is intact in the
    // next, and the phantom has to be generated only once.
    fs::copy(TinyDataset::root + "/dataset", m_Root + "/dataset", fs::copy_options::recursive);
    // The cleaned seed is written into this directory while the dataset loads.
    fs::create_directory(m_Root + "/out");
    m_Parameters = vexa::ZuvazAzoulationParameters::New();
    m_Parameters->SetDeformationSeedFileName(Dataset("seed.mha"));
    vexa::Log::GetInstance()->SetEcho(false);
    vexa::Log::GetInstance()->SetOutputFileName(m_Root + "/log.txt");
  }
  void
  TearDown() override
  {
    // The log object is shared, so the echo switched off in SetUp has to be switched on again for
    // tests outside this fixture.
    vexa::Log::GetInstance()->SetEcho(true);
  }

  std::string
  Dataset(const std::string & name) const
  {
    return m_Root + "/dataset/" + name;
  }

  std::unique_ptr<vexa::SimulationData>
  Data() const
  {
    auto data = std::make_unique<vexa::SimulationData>(m_Parameters.GetPointer());
    // The paths end in a slash. With the name ds, the cleaned seed is found at out/ds_seed.mha.
    data->InputPath = m_Root + "/dataset/";
    data->OutputPath = m_Root + "/out/";
    data->DatasetName = "ds";
    return data;
  }

  std::string
  LogText() const
  {
    std::ifstream      in(m_Root + "/log.txt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The messages of the steps up to and including the given one.
  static std::string
  MessagesThrough(int step)
  {
    // The bound is inclusive: step 2 gives the mesh, label and probability messages.
    std::string text;
    for (int i = 0; i <= step; ++i)
    {
      text += kMessages[i];
    }
    return text;
  }

  // True when the log holds the messages of the steps through `step` and
  // none of a later step (an error adds its location line after them).
  ::testing::AssertionResult
  StoppedAfterStep(int step) const
  {
    const std::string log = this->LogText();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // For step 2 the log must begin with the first three messages, and further text such as an
    // error line is accepted.
    if (log.rfind(MessagesThrough(step), 0) != 0)
    {
      return ::testing::AssertionFailure() << "log: " << log;
    }
    // The second half of the check: a later message anywhere in the log shows that loading went on
    // past the step that should have stopped it.
    for (int later = step + 1; later < 8; ++later)
    {
      if (log.find(kMessages[later]) != std::string::npos)
      {
        return ::testing::AssertionFailure() << "log: " << log;
      }
    }
    return ::testing::AssertionSuccess();
  }

  void
  ResetLog() const
  {
    // Needed between two loads in one test, because StoppedAfterStep compares from the start of
    // the file and messages of the previous load must not come first.
    vexa::Log::GetInstance()->SetOutputFileName(m_Root + "/log.txt");
  }

  // Loads, expecting vexa::Exception; returns its text.
  std::string
  LoadFailure()
  {
    auto data = this->Data();
    try
    {
      vexa::LoadInputDataset(*data);
    }
    catch (const vexa::Exception & e)
    {
      // Only vexa::Exception counts as a refusal. An exception of another type leaves this
      // function and fails the test.
      return e.what();
    }
    // ADD_FAILURE records the failure and goes on, which a function with a return value needs;
    // FAIL would require one that returns void.
    ADD_FAILURE() << "the dataset was loaded";
    return "";
  }

  vexa_test::ScratchDirectory              m_Scratch{ "dataset-run" };
  std::string                              m_Root;
  vexa::ZuvazAzoulationParameters::Pointer m_Parameters;
};

TEST_F(InputDataset, LoadsEveryStepInOrder)
{
  auto data = this->Data();
  vexa::LoadInputDataset(*data);
  // The phantom has the core textures.
  EXPECT_EQ(this->LogText(), MessagesThrough(7) + kCoreFound);

  ASSERT_NE(data->HealthyMesh, nullptr);
  EXPECT_GT(data->HealthyMesh->GetNumberOfCells(), 0);
  ASSERT_NE(data->HealthyLabels, nullptr);

  // Maps in file order, divided by 255.
  ASSERT_EQ(data->Probabilities.GetSize(), 5u);
  // The order matters beyond this loop: entries 0 to 3 of the stored maps are summed for the seed
  // check, and entry 4, the vessel, is left out.
  const char *      maps[] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };
  const std::size_t voxels = data->HealthyLabels->GetLargestPossibleRegion().GetNumberOfPixels();
  std::vector<LabelImageType::Pointer> stored;
  for (int t = 0; t < 5; ++t)
  {
    stored.push_back(vexa::ReadLabelImage(Dataset(maps[t])));
    const float *         p = data->Probabilities[t]->GetBufferPointer();
    const unsigned char * u = stored[t]->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      // The division is done in double and rounded once to float, and the comparison is exact. A
      // loader that multiplied by a rounded 1/255 could differ in the last bit.
      ASSERT_EQ(p[n], static_cast<float>(u[n] / 255.0)) << maps[t] << " " << n;
    }
  }

  // The seed keeps exactly its voxels where white, grey, fluid and dura
  // (all maps but the last) reach 0.01; the cleaned seed is written.
  const LabelImageType::Pointer raw = vexa::ReadLabelImage(Dataset("seed.mha"));
  const LabelImageType::Pointer written = vexa::ReadLabelImage(m_Root + "/out/ds_seed.mha");
  std::size_t                   kept = 0;
  for (std::size_t n = 0; n < voxels; ++n)
  {
    // The limit applies to the sum and not to a single map: bytes 1, 1, 1 and 0 add up to 3 and
    // keep the voxel. The bytes are promoted to int before adding, so the sum cannot wrap at 255.
    const unsigned int tissue = stored[0]->GetBufferPointer()[n] + stored[1]->GetBufferPointer()[n] +
                                stored[2]->GetBufferPointer()[n] + stored[3]->GetBufferPointer()[n];
    const unsigned char expected = tissue >= 3 ? raw->GetBufferPointer()[n] : 0; // 3/255 > 0.01 > 2/255
    ASSERT_EQ(data->Seed->GetBufferPointer()[n], expected) << n;
    ASSERT_EQ(written->GetBufferPointer()[n], expected) << n;
    kept += expected != 0 ? 1 : 0;
  }
  // Without this, a seed that cleaning had emptied, or nearly so, could pass the voxel comparison
  // unnoticed.
  EXPECT_GT(kept, 40u);

  // The mean diffusivity keeps the file's units (fluid at 3e-3 mm^2/s); the
  // tensors are scaled so that the largest mean diffusivity is 1/3.
  double largestMD = 0.0;
  double largestScaled = 0.0;
  for (std::size_t n = 0; n < voxels; ++n)
  {
    largestMD = std::max(largestMD, double(data->MeanDiffusivity->GetBufferPointer()[n]));
    const vexa::DiffusionTensor & t = data->Tensors->GetBufferPointer()[n];
    // Elements 0, 3 and 5 are the diagonal of the symmetric tensor, stored as its six upper
    // entries, so a third of their sum is the mean diffusivity.
    largestScaled = std::max(largestScaled, (t.GetElement(0) + t.GetElement(3) + t.GetElement(5)) / 3.0);
  }
  EXPECT_NEAR(largestMD, 3e-3, 1e-4);
  EXPECT_NEAR(largestScaled, 1.0 / 3.0, 1e-5);

  // The Gad list holds the T1 textures again, the enhancing tissue's, then the
  // T1 core texture again.
  ASSERT_EQ(data->T1Textures.GetSize(), 6u);
  ASSERT_EQ(data->T2Textures.GetSize(), 6u);
  ASSERT_EQ(data->GadTextures.GetSize(), 7u);
  ASSERT_EQ(data->FLAIRTextures.GetSize(), 6u);
  for (unsigned int k = 0; k < 6; ++k)
  {
    // The first five T1 textures keep their positions in the Gad list. Position 5 there belongs to
    // the enhancing tissue, so T1 texture 5, the core, is compared with Gad texture 6.
    const unsigned int gad = k < 5 ? k : 6;
    // The contents must be equal but the images separate, so that changing a Gad texture in place
    // would leave the T1 texture as it is.
    EXPECT_NE(data->GadTextures[gad].GetPointer(), data->T1Textures[k].GetPointer());
    EXPECT_EQ(std::memcmp(data->GadTextures[gad]->GetBufferPointer(),
                          data->T1Textures[k]->GetBufferPointer(),
                          voxels * sizeof(float)),
              0);
    EXPECT_TRUE(vexa::SameGrid(data->GadTextures[gad], data->HealthyLabels));
  }
  // File names count from 1 and the list from 0, so t2_6.mha is entry 5.
  const FloatImageType::Pointer core = vexa::ReadFloatImage(Dataset("textures/t2_6.mha"));
  EXPECT_EQ(std::memcmp(data->T2Textures[5]->GetBufferPointer(), core->GetBufferPointer(), voxels * sizeof(float)), 0);
  EXPECT_NE(data->T1Background, nullptr);
  EXPECT_NE(data->T2Background, nullptr);

  // The generator was seeded for the run and loading drew nothing.
  std::mt19937 reference(87584359u);
  // The next word must be the first one of a fresh stream. Had loading drawn a single word, the
  // generator would return the second.
  EXPECT_EQ(vexa::RandomGenerator::GetInstance()->GetInteger(), reference());
}

TEST_F(InputDataset, RefusesADatasetWithoutAllFiveMaps)
{
  // The second case removes two maps at once, so the error has to name each missing file and not
  // just the first.
  const struct
  {
    std::vector<std::string> removed;
  } cases[] = { { { "p_vessel.mha" } }, { { "p_gray.mha", "p_dura.mha" } } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.removed.front());
    for (const std::string & name : c.removed)
    {
      fs::remove(Dataset(name));
    }
    const std::string error = this->LoadFailure();
    for (const std::string & name : c.removed)
    {
      EXPECT_NE(error.find(name), std::string::npos) << error;
    }
    // Right after the maps are read.
    EXPECT_TRUE(this->StoppedAfterStep(2));
    this->ResetLog();
    for (const std::string & name : c.removed)
    {
      // Restores the maps so that the next case lacks only its own. A plain copy is enough because
      // the files are gone at this point; it would throw if they still existed.
      fs::copy(TinyDataset::root + "/dataset/" + name, Dataset(name));
    }
  }
}

TEST_F(InputDataset, RefusesAVolumeShiftedByOneVoxel)
{
  const LabelImageType::Pointer labels = vexa::ReadLabelImage(Dataset("labels.mha"));
  const struct
  {
    std::string file;
    bool        seed;
  } cases[] = { { "p_csf.mha", false }, { "seed.mha", true }, { "dti.mha", false }, { "textures/t2_3.mha", false } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.file);
    const std::string         file = Dataset(c.file);
    FloatImageType::Pointer   image = vexa::ReadFloatImage(file);
    FloatImageType::PointType origin = image->GetOrigin();
    // A shift by one spacing along x leaves size and spacing as they were, so only a comparison of
    // origins can notice it.
    origin[0] += image->GetSpacing()[0];
    image->SetOrigin(origin);
    vexa::WriteImage(file, image.GetPointer());
    // The grid the file should have had: the tensors' stacked blocks aside.
    auto expected = FloatImageType::New();
    // Takes spacing and direction from the labels; the origin is then replaced by the shifted one.
    // For the other volumes this equals the file's own grid, while for the tensors it describes a
    // single block.
    expected->CopyInformation(labels);
    expected->SetRegions(labels->GetLargestPossibleRegion());
    expected->SetOrigin(origin);

    const std::string error = this->LoadFailure();
    // The error has to name the file and describe both grids, the one expected from the labels and
    // the one found.
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_NE(error.find(vexa::DescribeGrid(labels)), std::string::npos) << error;
    EXPECT_NE(error.find(vexa::DescribeGrid(expected)), std::string::npos) << error;
    // The broken file is still there, so putting the good one back needs the overwrite option,
    // unlike a file that was removed.
    fs::copy(TinyDataset::root + "/dataset/" + c.file, file, fs::copy_options::overwrite_existing);
  }
}

TEST_F(InputDataset, StopsAtAMissingTextureAfterTheOnesBeforeIt)
{
  fs::remove(Dataset("textures/gad_6.mha"));
  // Declared outside the throwing call, so that the lists can be examined as they were when
  // loading stopped.
  auto data = this->Data();
  // The failure comes from reading the image and is an ITK exception, not the vexa::Exception that
  // LoadFailure expects, so that helper is not used here.
  EXPECT_THROW(vexa::LoadInputDataset(*data), itk::ExceptionObject);
  EXPECT_TRUE(this->StoppedAfterStep(7));
  // The counts show the order of reading: five T1, five T2 and five Gad textures are in place when
  // the sixth Gad file fails. FLAIR has not begun, and the T1 core texture has not been added
  // either.
  EXPECT_EQ(data->T1Textures.GetSize(), 5u);
  EXPECT_EQ(data->T2Textures.GetSize(), 5u);
  EXPECT_EQ(data->GadTextures.GetSize(), 5u);
  EXPECT_EQ(data->FLAIRTextures.GetSize(), 0u);
}

// The core textures are optional as a set: none gives the lists of a dataset
// without them and says so; some but not all are refused, naming what lacks.
TEST_F(InputDataset, CoreTexturesAllOrNone)
{
  {
    SCOPED_TRACE("none");
    for (const char * name : { "t1_6.mha", "t2_6.mha", "flair_6.mha" })
    {
      // These files stay removed after this block. The partial cases below start from a dataset
      // without core textures and add only the ones they list.
      fs::remove(Dataset(std::string("textures/") + name));
    }
    auto data = this->Data();
    vexa::LoadInputDataset(*data);
    EXPECT_EQ(this->LogText(),
              MessagesThrough(7) + "No core textures (t1_6.mha, t2_6.mha, flair_6.mha): the early infiltration "
                                   "stays out of the MR images\n");
    EXPECT_EQ(data->T1Textures.GetSize(), 5u);
    EXPECT_EQ(data->T2Textures.GetSize(), 5u);
    // Five tissue textures and the enhancing tissue's own. The seventh entry seen with a complete
    // dataset is the core texture, which is absent here.
    EXPECT_EQ(data->GadTextures.GetSize(), 6u);
    EXPECT_EQ(data->FLAIRTextures.GetSize(), 5u);
  }
  const struct
  {
    std::vector<std::string> present;
    std::string              named;
  } partial[] = {
    { { "t1_6.mha" }, "hold t1_6.mha but not t2_6.mha, flair_6.mha" },
    { { "t1_6.mha", "t2_6.mha" }, "hold t1_6.mha, t2_6.mha but not flair_6.mha" },
    { { "flair_6.mha" }, "hold flair_6.mha but not t1_6.mha, t2_6.mha" },
  };
  for (const auto & c : partial)
  {
    SCOPED_TRACE(c.named);
    for (const std::string & name : c.present)
    {
      fs::copy(TinyDataset::root + "/dataset/textures/" + name, Dataset("textures/" + name));
    }
    this->ResetLog();
    const std::string error = this->LoadFailure();
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    for (const std::string & name : c.present)
    {
      // Returns to a dataset without core textures; otherwise the files of one case would count as
      // present in the next.
      fs::remove(Dataset("textures/" + name));
    }
  }
}

// A core texture on another grid is refused like any other texture.
TEST_F(InputDataset, RefusesACoreTextureOffTheGrid)
{
  const std::string       file = Dataset("textures/flair_6.mha");
  FloatImageType::Pointer image = vexa::ReadFloatImage(file);
  auto                    spacing = image->GetSpacing();
  // Only the slice spacing changes; size and origin still agree with the labels.
  spacing[2] *= 2.0;
  image->SetSpacing(spacing);
  vexa::WriteImage(file, image.GetPointer());
  const std::string error = this->LoadFailure();
  EXPECT_NE(error.find(file), std::string::npos) << error;
  EXPECT_NE(error.find("is not on the grid"), std::string::npos) << error;
}

TEST_F(InputDataset, RefusesAMissingOrEmptyMesh)
{
  const std::string mesh = Dataset("mesh.vtk");
  auto              empty = vtkSmartPointer<vtkUnstructuredGridWriter>::New();
  auto              grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  // A grid with an empty point set can be written as a well-formed file, so the third case is a
  // readable mesh that has no points or cells.
  grid->SetPoints(vtkSmartPointer<vtkPoints>::New());
  // The three run in this order on the same path: no file, then a file of zero bytes, then a valid
  // but empty mesh. Each replaces what the one before left, so nothing is restored in between.
  const std::function<void()> breakages[] = {
    [&] { fs::remove(mesh); },
    [&] { std::ofstream(mesh, std::ios::trunc); },
    [&]
    {
      empty->SetInputData(grid);
      empty->SetFileName(mesh.c_str());
      empty->Write();
    },
  };
  for (const auto & breakage : breakages)
  {
    breakage();
    const std::string error = this->LoadFailure();
    EXPECT_NE(error.find(mesh), std::string::npos) << error;
    // Only the first message may appear, which shows that the labels were not read after the mesh
    // had failed.
    EXPECT_TRUE(this->StoppedAfterStep(0));
    this->ResetLog();
  }
}

TEST_F(InputDataset, RefusesTensorsWithoutDiffusion)
{
  FloatImageType::Pointer stacked = vexa::ReadFloatImage(Dataset("dti.mha"));
  // Filling the buffer keeps the grid as it was, so the file passes the grid check and loading
  // gets as far as step 6, the scaling of the tensors.
  stacked->FillBuffer(0.0f);
  vexa::WriteImage(Dataset("dti.mha"), stacked.GetPointer());
  const std::string error = this->LoadFailure();
  EXPECT_NE(error.find("no diffusion"), std::string::npos) << error;
  EXPECT_TRUE(this->StoppedAfterStep(6));
}

FloatImageType::Pointer
Map(std::initializer_list<float> values)
{
  // Builds a row of n by 1 by 1 voxels, so that a position in the list is also the position in the
  // buffer.
  auto                     image = FloatImageType::New();
  FloatImageType::SizeType size = { { static_cast<unsigned long>(values.size()), 1, 1 } };
  image->SetRegions(size);
  image->Allocate();
  std::copy(values.begin(), values.end(), image->GetBufferPointer());
  return image;
}

TEST(CleanTumorSeed, SumsEveryMapButTheLast)
{
  // Voxels: white 0.5; dura alone; nothing; fluid 0.0099; fluid 0.0101;
  // vessel alone (fifth map).
  const struct
  {
    const char *                         name;
    std::vector<FloatImageType::Pointer> maps;
    std::vector<unsigned char>           kept;
  } cases[] = {
    { "four maps: white, grey, fluid; dura is last",
      { Map({ 0.5f, 0, 0, 0, 0, 0 }),
        Map({ 0, 0, 0, 0, 0, 0 }),
        Map({ 0, 0, 0, 0.0099f, 0.0101f, 0 }),
        Map({ 0, 0.9f, 0, 0, 0, 0 }) },
      { 1, 0, 0, 0, 1, 0 } },
    { "five maps: dura counts, the vessel is last",
      { Map({ 0.5f, 0, 0, 0, 0, 0 }),
        Map({ 0, 0, 0, 0, 0, 0 }),
        Map({ 0, 0, 0, 0.0099f, 0.0101f, 0 }),
        Map({ 0, 0.9f, 0, 0, 0, 0 }),
        Map({ 0, 0, 0, 0, 0, 0.9f }) },
      { 1, 1, 0, 0, 1, 0 } },
  };
  // Both cases share the first four maps. Voxel 1 has 0.9 in the dura map alone: it is dropped
  // when that map is last and kept when a fifth map follows. The fluid values 0.0099 and 0.0101
  // lie on either side of the limit of 0.01.
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    vexa::DynArray<FloatImageType::Pointer> list;
    for (const auto & m : c.maps)
    {
      list.Append(m);
    }
    auto                     seed = LabelImageType::New();
    LabelImageType::SizeType size = { { 6, 1, 1 } };
    seed->SetRegions(size);
    seed->Allocate();
    // With the seed set everywhere, the voxels that remain show the effect of the maps alone.
    seed->FillBuffer(1);
    vexa::CleanTumorSeed(seed, list);
    for (unsigned int n = 0; n < 6; ++n)
    {
      EXPECT_EQ(seed->GetBufferPointer()[n], c.kept[n]) << n;
    }
  }
  vexa::DynArray<FloatImageType::Pointer> none;
  auto                                    seed = LabelImageType::New();
  seed->SetRegions(LabelImageType::SizeType{ { 1, 1, 1 } });
  seed->Allocate();
  // An empty list has no last map to leave out and nothing to sum, and must be refused.
  EXPECT_THROW(vexa::CleanTumorSeed(seed, none), vexa::Exception);
}

TEST(ScaleProbabilityImage, MapsTheByteRangeOntoZeroToOne)
{
  FloatImageType::Pointer image = Map({ 0, 51, 128, 255 });
  vexa::ScaleProbabilityImage(image);
  EXPECT_EQ(image->GetBufferPointer()[0], 0.0f);
  // 51 / 255 is one fifth, so the result has to be the float nearest to 0.2, with no tolerance.
  EXPECT_EQ(image->GetBufferPointer()[1], 0.2f);
  EXPECT_EQ(image->GetBufferPointer()[2], static_cast<float>(128.0 / 255.0));
  EXPECT_EQ(image->GetBufferPointer()[3], 1.0f);
}

TEST(NormalizeTensors, DividesByThreeTimesTheLargestMeanDiffusivity)
{
  auto                            tensors = vexa::TensorImageType::New();
  vexa::TensorImageType::SizeType size = { { 2, 1, 1 } };
  tensors->SetRegions(size);
  tensors->Allocate();
  vexa::DiffusionTensor a;
  vexa::DiffusionTensor b;
  for (unsigned int i = 0; i < 6; ++i)
  {
    // Sets the off-diagonal elements to zero as well, because the last check on the second tensor
    // expects element 1 to be still 0 after scaling.
    a.SetElement(i, 0.0f);
    b.SetElement(i, 0.0f);
  }
  a.SetElement(0, 0.003f);
  a.SetElement(3, 0.003f);
  a.SetElement(5, 0.003f);
  b.SetElement(0, 0.001f);
  b.SetElement(3, 0.002f);
  b.SetElement(5, 0.003f);
  tensors->GetBufferPointer()[0] = a;
  tensors->GetBufferPointer()[1] = b;
  // Mean diffusivities 0.003 and 0.002, so s = 0.009.
  FloatImageType::Pointer md = Map({ 0.003f, 0.002f });
  // The return value is the divisor itself. The first tensor becomes 0.003 / 0.009 = 1/3 on its
  // diagonal, and the second starts with 0.001 / 0.009 = 1/9 and 0.002 / 0.009 = 2/9. One divisor
  // serves all voxels, so their ratios are preserved.
  EXPECT_NEAR(vexa::NormalizeTensors(tensors, md), 0.009f, 1e-9);
  EXPECT_NEAR(tensors->GetBufferPointer()[0].GetElement(0), 1.0 / 3.0, 1e-6);
  EXPECT_NEAR(tensors->GetBufferPointer()[0].GetElement(5), 1.0 / 3.0, 1e-6);
  EXPECT_NEAR(tensors->GetBufferPointer()[1].GetElement(0), 1.0 / 9.0, 1e-6);
  EXPECT_NEAR(tensors->GetBufferPointer()[1].GetElement(3), 2.0 / 9.0, 1e-6);
  EXPECT_EQ(tensors->GetBufferPointer()[1].GetElement(1), 0.0f);

  // Only the reader's floor of empty tensors: nothing to normalise.
  EXPECT_THROW(vexa::NormalizeTensors(tensors, Map({ 1e-10f, 1e-10f })), vexa::Exception);
  // With a largest mean diffusivity of 0 the divisor would be 0 too, so the call has to throw
  // before it divides.
  EXPECT_THROW(vexa::NormalizeTensors(tensors, Map({ 0.0f, 0.0f })), vexa::Exception);
}

} // namespace
