/*
 * Tests the imaging step in parts and as a whole: the seven diseased classes, the label images
 * taken from them, the region map, the coded probability files and the stage that writes them.
 * Inputs start as functions of the voxel coordinates, which MakeInputs turns into images without
 * deformation; a test then replaces what it wants to vary. ComputeDiseasedClasses reuses the early
 * infiltration image as one of its results, so inputs are built anew for another run. RunStage
 * hands the same inputs over as a SimulationData, and its tests look at the files written under a
 * scratch directory.
 */
#include "Fixtures.h"

#include "common/Exception.h"
#include "common/ImageIO.h"
#include "common/RandomGenerator.h"
#include "imaging/TissueProbabilities.h"
#include "kelvane/ImagingStage.h"
#include "kelvane/SimulationData.h"

#include <gtest/gtest.h>
#include <itkImageIOFactory.h>

#include <cmath>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace
{

using fixtures::Grid;
using vexa::DisplacementFieldType;
using vexa::FloatImageListType;
using vexa::FloatImageType;
using vexa::LabelImageType;

// A uniform displacement field. The grids keep ITK's default spacing of 1, so dx = 1 shifts by
// exactly one voxel and the expected values need no interpolation.
DisplacementFieldType::Pointer
ConstantField(const Grid & g, float dx, float dy, float dz)
{
  auto                             field = fixtures::MakeImage<DisplacementFieldType>(g);
  DisplacementFieldType::PixelType d;
  d[0] = dx;
  d[1] = dy;
  d[2] = dz;
  field->FillBuffer(d);
  return field;
}

// Inputs of the stage with the anatomy, seed and infiltration given per voxel
// and no deformation.
struct Anatomy
{
  // White matter, grey matter, CSF, dura and vessel. The vessel is fifth here but seventh among
  // the diseased classes, where the tumour and the early infiltration come between.
  fixtures::VoxelFunction maps[5];
  fixtures::VoxelFunction seed;
  fixtures::VoxelFunction infiltration;
  // The part of the infiltration that becomes a class of its own; the tumour gets what remains.
  fixtures::VoxelFunction early;
};

vexa::TissueProbabilityInputs
MakeInputs(const Grid & g, const Anatomy & a)
{
  vexa::TissueProbabilityInputs in;
  for (const auto & map : a.maps)
  {
    in.AnatomicalMaps.Append(fixtures::MakeFloat(g, map));
  }
  in.Seed = fixtures::MakeImage<LabelImageType>(g);
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    in.Seed->GetBufferPointer()[o] = a.seed(g.X(o), g.Y(o), g.Z(o)) > 0.0f ? 1 : 0;
  }
  in.MassEffectField = ConstantField(g, 0, 0, 0);
  in.BodyForceField = ConstantField(g, 0, 0, 0);
  in.Infiltration = fixtures::MakeFloat(g, a.infiltration);
  in.EarlyInfiltration = fixtures::MakeFloat(g, a.early);
  in.Textures = fixtures::ConstantTextures(g);
  in.NumberOfThreads = 2;
  return in;
}

// Runs the function with both output streams captured and returns the message of a std::exception,
// or an empty string if none was thrown. The captures end on both paths. GoogleTest allows one
// capture per stream at a time, so run must not start its own.
std::string
Silently(const std::function<void()> & run)
{
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string error;
  try
  {
    run();
  }
  catch (const std::exception & e)
  {
    error = e.what();
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return error;
}

// Hand-derived voxels, one per slab along x; the seed covers x >= 20.
TEST(DiseasedClasses, RemoveSeedAndInfiltrationThenRenormalise)
{
  struct Case
  {
    const char * name;
    unsigned int x;
    float        maps[5];
    float        infiltration, early;
    // white, grey, CSF, dura, tumour, early infiltration, vessel
    double expected[7];
  };
  // n0, n1 and n2 are the class sums before renormalisation. In the first case, infiltration 0.4
  // and early 0.1 leave the tumour 0.4 - 0.1 = 0.3 and scale white, grey, CSF and dura by 1 - 0.4
  // - 0.1 = 0.5, while the vessel loses the early part alone, 0.05 * 0.9 = 0.045. The sum 0.25 +
  // 0.15 + 0.05 + 0.025 + 0.3 + 0.1 + 0.045 is 0.92, and dividing by it restores the healthy total
  // of 1.
  const double n0 = 0.92, n1 = 0.81, n2 = 0.9;
  // In the vessel-sparing case white 0.25, tumour 0.5 and vessel 0.5 sum to 1.25, giving 0.2, 0.4
  // and 0.4. An early part above the infiltration leaves the tumour at 0, not below it, and a
  // voxel without healthy tissue stays empty whatever its infiltration, because the healthy total
  // to restore is 0.
  const Case   cases[] = {
      { "infiltration and early infiltration",
        0,
        { 0.5f, 0.3f, 0.1f, 0.05f, 0.05f },
        0.4f,
        0.1f,
        { 0.25 / n0, 0.15 / n0, 0.05 / n0, 0.025 / n0, 0.3 / n0, 0.1 / n0, 0.045 / n0 } },
      { "equal infiltrations give no tumour",
        1,
        { 0.5f, 0.3f, 0.1f, 0.05f, 0.05f },
        0.2f,
        0.2f,
        { 0.3 / n1, 0.18 / n1, 0.06 / n1, 0.03 / n1, 0.0, 0.2 / n1, 0.04 / n1 } },
      { "early infiltration above the infiltration",
        2,
        { 0.6f, 0.2f, 0.1f, 0.1f, 0.0f },
        0.1f,
        0.3f,
        { 0.36 / n2, 0.12 / n2, 0.06 / n2, 0.06 / n2, 0.0, 0.3 / n2, 0.0 } },
      { "outside the brain", 3, { 0, 0, 0, 0, 0 }, 0.5f, 0.0f, { 0, 0, 0, 0, 0, 0, 0 } },
      { "infiltration spares the vessels",
        4,
        { 0.5f, 0.0f, 0.0f, 0.0f, 0.5f },
        0.5f,
        0.0f,
        { 0.2, 0, 0, 0, 0.4, 0, 0.4 } },
      { "infiltrations clamped to one", 5, { 1, 0, 0, 0, 0 }, 1.5f, 1.5f, { 0, 0, 0, 0, 0, 1, 0 } },
      { "inside the seed", 30, { 0.6f, 0.3f, 0.05f, 0.05f, 0.0f }, 1.0f, 0.0f, { 0, 0, 0, 0, 1, 0, 0 } },
  };
  const Grid g{ 36, 3, 3 };
  auto       lookup = [&](unsigned int x) -> const Case *
  {
    for (const Case & c : cases)
    {
      if (c.x == x)
      {
        return &c;
      }
    }
    return nullptr;
  };
  Anatomy anatomy;
  for (unsigned int k = 0; k < 5; ++k)
  {
    // k is captured by value because the functions are called after this loop; the rest is
    // captured by reference and lives until MakeInputs has evaluated them.
    anatomy.maps[k] = [&, k](unsigned int x, unsigned int, unsigned int)
    {
      const Case * c = lookup(x);
      return c ? c->maps[k] : (k == 0 ? 1.0f : 0.0f);
    };
  }
  anatomy.seed = [](unsigned int x, unsigned int, unsigned int) { return x >= 20 ? 1.0f : 0.0f; };
  anatomy.infiltration = [&](unsigned int x, unsigned int, unsigned int)
  {
    const Case * c = lookup(x);
    return c ? c->infiltration : 0.0f;
  };
  anatomy.early = [&](unsigned int x, unsigned int, unsigned int)
  {
    const Case * c = lookup(x);
    return c ? c->early : 0.0f;
  };
  vexa::TissueProbabilityInputs in = MakeInputs(g, anatomy);
  // Kept before the call, to check afterwards that the result is this very image and not a copy.
  const FloatImageType *        early = in.EarlyInfiltration;

  FloatImageListType classes;
  Silently([&] { classes = vexa::ComputeDiseasedClasses(in); });
  ASSERT_EQ(classes.GetSize(), 7u);
  EXPECT_EQ(classes[vexa::EarlyInfiltrationClass].GetPointer(), early) << "the early infiltration becomes the class";
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::size_t o = g.Offset(c.x, 1, 1);
    for (unsigned int k = 0; k < 7; ++k)
    {
      EXPECT_NEAR(classes[k]->GetBufferPointer()[o], c.expected[k], 2e-6) << k;
    }
  }
  // The healthy maps are read only.
  EXPECT_EQ(in.AnatomicalMaps[0]->GetBufferPointer()[g.Offset(0, 1, 1)], 0.5f);
}

TEST(DiseasedClasses, FollowBothDeformationsWithZeroPadding)
{
  // u(x) takes the value at x + d(x): one voxel along x, then one along y.
  const Grid g{ 6, 5, 4 };
  // The values run up to 0.5 + 0.2 + 0.03 = 0.73, so grey matter as the complement stays positive
  // and the total is 1. Different slopes per axis tell a shift along x from one along y.
  auto       white = [](unsigned int x, unsigned int y, unsigned int z)
  { return 0.1f * static_cast<float>(x) + 0.05f * static_cast<float>(y) + 0.01f * static_cast<float>(z); };
  Anatomy anatomy;
  anatomy.maps[0] = white;
  anatomy.maps[1] = [&](unsigned int x, unsigned int y, unsigned int z) { return 1.0f - white(x, y, z); };
  anatomy.maps[2] = anatomy.maps[3] = anatomy.maps[4] = [](unsigned int, unsigned int, unsigned int) { return 0.0f; };
  anatomy.seed = anatomy.infiltration = anatomy.early = anatomy.maps[2];
  vexa::TissueProbabilityInputs in = MakeInputs(g, anatomy);
  in.MassEffectField = ConstantField(g, 1, 0, 0);
  in.BodyForceField = ConstantField(g, 0, 1, 0);

  FloatImageListType classes;
  Silently([&] { classes = vexa::ComputeDiseasedClasses(in); });
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    const unsigned int x = g.X(o), y = g.Y(o), z = g.Z(o);
    // A sample beyond the last x or y counts as 0 for both classes; the total there is 0 too, so
    // grey matter is not refilled to 1. Voxel (2, 1, 3) reads (3, 2, 3): white 0.3 + 0.1 + 0.03 =
    // 0.43 and grey 0.57.
    const bool         inside = x + 1 < g.nx && y + 1 < g.ny;
    const float        w = inside ? white(x + 1, y + 1, z) : 0.0f;
    EXPECT_NEAR(classes[0]->GetBufferPointer()[o], w, 1e-6) << x << " " << y << " " << z;
    EXPECT_NEAR(classes[1]->GetBufferPointer()[o], inside ? 1.0f - w : 0.0f, 1e-6) << x << " " << y << " " << z;
  }
}

TEST(DiseasedClasses, AddUpToTheHealthyTotal)
{
  // Pseudo-random anatomy and infiltration; around the seed the infiltration
  // is complete, as the infiltration stage makes it.
  const Grid   g{ 12, 11, 10 };
  unsigned int state = 12345;
  auto         next = [&]()
  {
    // A linear congruential generator of its own keeps the data apart from the shared
    // RandomGenerator. Unsigned overflow wraps by definition, and bits 8 to 23 divided by 65535
    // give values in [0, 1].
    state = state * 1103515245u + 12345u;
    return static_cast<float>((state >> 8) & 0xffff) / 65535.0f;
  };
  // Seven numbers per voxel: 0 to 4 for the maps, 5 for the infiltration and 6 for the early share
  // of it.
  std::vector<float> values(g.Voxels() * 7);
  for (float & v : values)
  {
    v = next();
  }
  auto    nearSeed = [](unsigned int x, unsigned int y, unsigned int z) { return x < 8 && y < 8 && z < 8; };
  Anatomy anatomy;
  for (unsigned int k = 0; k < 5; ++k)
  {
    // The factor 0.4 allows healthy totals from 0 to 2, so the test would notice a renormalisation
    // to 1 in place of the healthy total.
    anatomy.maps[k] = [&, k](unsigned int x, unsigned int y, unsigned int z)
    { return 0.4f * values[g.Offset(x, y, z) * 7 + k]; };
  }
  anatomy.seed = [](unsigned int x, unsigned int y, unsigned int z) { return x < 3 && y < 3 && z < 3 ? 1.0f : 0.0f; };
  anatomy.infiltration = [&](unsigned int x, unsigned int y, unsigned int z)
  { return nearSeed(x, y, z) ? 1.0f : values[g.Offset(x, y, z) * 7 + 5]; };
  anatomy.early = [&](unsigned int x, unsigned int y, unsigned int z)
  { return nearSeed(x, y, z) ? 0.0f : values[g.Offset(x, y, z) * 7 + 6] * values[g.Offset(x, y, z) * 7 + 5]; };
  vexa::TissueProbabilityInputs in = MakeInputs(g, anatomy);
  FloatImageListType            classes;
  Silently([&] { classes = vexa::ComputeDiseasedClasses(in); });
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    double healthy = 0.0, diseased = 0.0;
    for (unsigned int k = 0; k < 5; ++k)
    {
      healthy += in.AnatomicalMaps[k]->GetBufferPointer()[o];
    }
    for (unsigned int k = 0; k < 7; ++k)
    {
      diseased += classes[k]->GetBufferPointer()[o];
    }
    EXPECT_NEAR(diseased, healthy, 2e-6 * std::max(1.0, healthy)) << o;
  }
}

TEST(DiscreteTruth, TakesTheArgMaxWithTiesToTheLowerIndexAndTheRestAsZero)
{
  struct Case
  {
    const char *  name;
    float         classes[7];
    unsigned char label;
  };
  // Labels are the class index plus 1, and 0 stands for the rest, 1 minus the sum of the seven.
  // The rest is eighth in the list, so it loses ties: with white matter at 0.5 the rest is 0.5 as
  // well and label 1 wins, while 0.25 + 0.25 leaves a rest of 0.5 that beats both.
  const Case cases[] = {
    { "tie of white and grey matter", { 0.4f, 0.4f, 0.1f, 0.1f, 0, 0, 0 }, 1 },
    { "tie of CSF and dura", { 0.1f, 0.2f, 0.3f, 0.3f, 0, 0, 0.1f }, 3 },
    { "nothing: the rest wins", { 0, 0, 0, 0, 0, 0, 0 }, 0 },
    { "half of nothing", { 0.25f, 0, 0, 0, 0, 0, 0.25f }, 0 },
    { "white matter ties the rest", { 0.5f, 0, 0, 0, 0, 0, 0 }, 1 },
    { "tumour", { 0, 0, 0, 0.1f, 0.6f, 0.2f, 0.1f }, 5 },
    { "tie of tumour and early infiltration", { 0, 0, 0, 0, 0.5f, 0.5f, 0 }, 5 },
    { "vessel", { 0, 0, 0, 0, 0, 0.1f, 0.7f }, 7 },
  };
  const unsigned int count = sizeof(cases) / sizeof(cases[0]);
  const Grid         g{ count, 1, 1 };
  FloatImageListType classes;
  for (unsigned int k = 0; k < 7; ++k)
  {
    classes.Append(
      fixtures::MakeFloat(g, [&](unsigned int x, unsigned int, unsigned int) { return cases[x].classes[k]; }));
  }
  // Changes its argument: the list grows from seven to eight entries.
  const LabelImageType::Pointer truth = vexa::ComputeDiscreteTruth(classes, 3);
  ASSERT_EQ(classes.GetSize(), 8u) << "the rest class is appended";
  for (unsigned int i = 0; i < count; ++i)
  {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(truth->GetBufferPointer()[i], cases[i].label);
    float sum = 0.0f;
    for (float c : cases[i].classes)
    {
      sum += c;
    }
    // Exact comparison: the sum has to be added up in float and in class order, then subtracted in
    // double and rounded once, as another order could differ in the last bit.
    EXPECT_EQ(classes[7]->GetBufferPointer()[i], static_cast<float>(1.0 - sum));
  }
}

TEST(DiscreteTruth, EnhancedTruthTurnsOnlyEnhancingTumourToEight)
{
  struct Case
  {
    unsigned char label;
    float         nonEnhancing, enhancing;
    unsigned char expected;
  };
  // Label 5 turns to 8 if the enhancing part is strictly larger than the non-enhancing one; a tie
  // at 0.4 keeps 5. Other labels stay even where enhancement dominates, such as 3 with 0.1 against
  // 0.9.
  const Case cases[] = {
    { 5, 0.2f, 0.7f, 8 }, { 5, 0.4f, 0.4f, 5 }, { 5, 0.7f, 0.2f, 5 },
    { 3, 0.1f, 0.9f, 3 }, { 0, 0.0f, 0.5f, 0 }, { 7, 0.1f, 0.8f, 7 },
  };
  const unsigned int count = sizeof(cases) / sizeof(cases[0]);
  const Grid         g{ count, 1, 1 };
  FloatImageListType enhanced;
  for (unsigned int k = 0; k < 7; ++k)
  {
    enhanced.Append(fixtures::MakeFloat(g,
                                        [&](unsigned int x, unsigned int, unsigned int) {
                                          return k == 4 ? cases[x].nonEnhancing : (k == 5 ? cases[x].enhancing : 0.0f);
                                        }));
  }
  auto truth = fixtures::MakeImage<LabelImageType>(g);
  for (unsigned int i = 0; i < count; ++i)
  {
    truth->GetBufferPointer()[i] = cases[i].label;
  }
  vexa::ApplyEnhancedTruth(truth, enhanced);
  for (unsigned int i = 0; i < count; ++i)
  {
    EXPECT_EQ(truth->GetBufferPointer()[i], cases[i].expected) << i;
  }
}

TEST(ProbabilityFiles, StoreProbabilitiesAsSixteenBitFractions)
{
  const float          values[] = { 0.5f, 0.0f, 1.0f, -0.1f, 1.5f, 1.0f / 65535.0f, 0.49f / 65535.0f, 0.25f };
  // The stored value is 65535 * p, rounded and clamped: 0.5 gives 32767.5 and rounds up to 32768,
  // 0.25 gives 16383.75 and thus 16384. Values of -0.1 and 1.5 end at the limits instead of
  // wrapping around in 16 bits.
  const unsigned short expected[] = { 32768, 0, 65535, 0, 65535, 1, 0, 16384 };
  const Grid           g{ 8, 1, 1 };
  auto image = fixtures::MakeFloat(g, [&](unsigned int x, unsigned int, unsigned int) { return values[x]; });
  const fixtures::ScratchDirectory scratch;
  const std::string                file = scratch.Path() + "/coded.mha";
  vexa::WriteProbabilityImage(file, image);
  const auto coded = vexa::ReadUShortImage(file);
  for (unsigned int i = 0; i < 8; ++i)
  {
    EXPECT_EQ(coded->GetBufferPointer()[i], expected[i]) << values[i];
  }
}

// A ball-shaped brain with a tumour grown from a seed in its centre.
vexa::TissueProbabilityInputs
BrainInputs(const std::string & prefix, unsigned int threads)
{
  const Grid g{ 16, 16, 16 };
  auto       radius = [](unsigned int x, unsigned int y, unsigned int z)
  { return std::sqrt((x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5) + (z - 7.5) * (z - 7.5)); };
  // The shares add up to 1 inside the ball.
  const float shares[5] = { 0.6f, 0.3f, 0.05f, 0.02f, 0.03f };
  Anatomy     anatomy;
  for (unsigned int k = 0; k < 5; ++k)
  {
    anatomy.maps[k] = [=](unsigned int x, unsigned int y, unsigned int z)
    { return radius(x, y, z) < 7.0 ? shares[k] : 0.0f; };
  }
  anatomy.seed = [=](unsigned int x, unsigned int y, unsigned int z) { return radius(x, y, z) < 2.0 ? 1.0f : 0.0f; };
  // Full infiltration reaches to radius 4 and half to 6. The early part fills radius 3 completely,
  // so the tumour class, the difference, is a shell: 0 inside radius 3 and, before
  // renormalisation, 1 from 3 to 4 and 0.5 from 4 to 6. The check for tumour voxels in the stage's
  // output relies on it.
  anatomy.infiltration = [=](unsigned int x, unsigned int y, unsigned int z)
  {
    const double r = radius(x, y, z);
    return r < 4.0 ? 1.0f : (r < 6.0 ? 0.5f : 0.0f);
  };
  anatomy.early = [=](unsigned int x, unsigned int y, unsigned int z) { return radius(x, y, z) < 3.0 ? 1.0f : 0.0f; };
  vexa::TissueProbabilityInputs in = MakeInputs(g, anatomy);
  in.OutputPrefix = prefix;
  in.NumberOfThreads = threads;
  in.Enhancement = vexa::EnhancementMode::Ring;
  return in;
}

// The imaging stage as the run calls it, on the run's data that the stages
// before it would leave for these inputs.
vexa::TissueProbabilityResult
RunStage(const vexa::TissueProbabilityInputs & in)
{
  // Settings pass through the parameter object and images through SimulationData. A new member of
  // TissueProbabilityInputs has to be forwarded here as well, or a test that sets it would not
  // reach the stage.
  auto p = vexa::ZuvazAzoulationParameters::New();
  p->SetNumberOfThreads(in.NumberOfThreads);
  p->SetEdemaThreshold(in.EdemaThreshold);
  p->SetDrawBackground(in.Synthesis.DrawBackground);
  p->SetGadNoiseStddev(in.Synthesis.GadNoiseStddev);
  p->SetT1NoiseStddev(in.Synthesis.T1NoiseStddev);
  p->SetT2NoiseStddev(in.Synthesis.T2NoiseStddev);
  p->SetFLAIRNoiseStddev(in.Synthesis.FLAIRNoiseStddev);
  p->SetGadMaxBiasDegree(in.Synthesis.GadMaxBiasDegree);
  p->SetT1MaxBiasDegree(in.Synthesis.T1MaxBiasDegree);
  p->SetT2MaxBiasDegree(in.Synthesis.T2MaxBiasDegree);
  p->SetFLAIRMaxBiasDegree(in.Synthesis.FLAIRMaxBiasDegree);
  p->SetNoiseModel(in.Synthesis.Noise == vexa::NoiseModel::Rician ? "rician" : "gaussian");
  vexa::SimulationData data(p);
  // Splits the prefix behind the last slash: "/a/b/Brain" gives the path "/a/b/" and the dataset
  // name "Brain". Without a slash, npos + 1 wraps to 0 and the path is empty.
  const std::size_t    slash = in.OutputPrefix.rfind('/');
  data.OutputPath = in.OutputPrefix.substr(0, slash + 1);
  data.DatasetName = in.OutputPrefix.substr(slash + 1);
  data.ContrastEnhancement = in.Enhancement;
  data.Probabilities = in.AnatomicalMaps;
  data.Seed = in.Seed;
  data.MassEffectDeformation = in.MassEffectField;
  data.BodyForceDeformation = in.BodyForceField;
  data.Infiltration = in.Infiltration;
  data.EarlyInfiltration = in.EarlyInfiltration;
  data.T1Textures = in.Textures.T1;
  data.T2Textures = in.Textures.T2;
  data.FLAIRTextures = in.Textures.FLAIR;
  data.GadTextures = in.Textures.Gad;
  data.T1Background = in.Textures.T1Background;
  data.T2Background = in.Textures.T2Background;
  vexa::RunImagingStage(data);
  return data.Imaging;
}

// The 21 files of a run: seven class probabilities, seven enhanced ones, four images and three
// label maps. A file added to the stage's output has to be listed here, since one test compares
// the number of files written with the length of this list.
std::vector<std::string>
OutputSuffixes()
{
  std::vector<std::string> suffixes;
  for (int k = 1; k <= 7; ++k)
  {
    suffixes.push_back("_prob" + std::to_string(k) + ".mha");
  }
  for (int k = 1; k <= 7; ++k)
  {
    suffixes.push_back("_enh_prob" + std::to_string(k) + ".mha");
  }
  for (const char * s : { "_T1Gad.mha",
                          "_T1.mha",
                          "_T2.mha",
                          "_FLAIR.mha",
                          "_discrete_truth.mha",
                          "_discrete_enh_truth.mha",
                          "_regions.mha" })
  {
    suffixes.push_back(s);
  }
  return suffixes;
}

// A file that cannot be opened yields an empty string, so a caller has to rule that out before
// comparing two results.
std::string
ReadBytes(const std::string & file)
{
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string>
ListDirectory(const std::string & directory)
{
  std::vector<std::string> names;
  if (DIR * d = opendir(directory.c_str()))
  {
    while (dirent * entry = readdir(d))
    {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
      {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  return names;
}

TEST(TissueProbabilityStage, WritesEveryFileOnTheInputGridWithItsPixelType)
{
  const fixtures::ScratchDirectory scratch;
  const std::string &              directory = scratch.Path();
  const std::string                prefix = directory + "/Brain";
  vexa::TissueProbabilityInputs    in = BrainInputs(prefix, 2);
  vexa::TissueProbabilityResult    result;
  vexa::RandomGenerator::GetInstance()->Seed(87584359);
  // Stdout is captured by hand because the progress lines are checked; the match includes their
  // spaces, such as the double ones around ring.
  testing::internal::CaptureStdout();
  result = RunStage(in);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char * line : { "Computing probabilities...\n",
                             "  Applying mass effect deformation...\n",
                             "  Applying infiltration body force deformations...\n",
                             "  Generating  ring  tumor enhancement\n",
                             "Generating multimodal MR images\n",
                             "Inserting artificial inhomogeneity\n",
                             "Writing final images\n" })
  {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }

  for (const std::string & suffix : OutputSuffixes())
  {
    SCOPED_TRACE(suffix);
    const std::string file = prefix + suffix;
    // Reads the header alone. A reader with a fixed pixel type would convert the data and hide
    // what type was stored.
    auto io = itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    ASSERT_TRUE(io) << "cannot read " << file;
    io->SetFileName(file);
    io->ReadImageInformation();
    const bool label = suffix.find("truth") != std::string::npos || suffix == "_regions.mha";
    EXPECT_EQ(io->GetComponentType(), label ? itk::IOComponentEnum::UCHAR : itk::IOComponentEnum::USHORT);
    EXPECT_EQ(io->GetNumberOfComponents(), 1u);
    ASSERT_EQ(io->GetNumberOfDimensions(), 3u);
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_EQ(io->GetDimensions(d), 16u);
    }
  }
  EXPECT_EQ(ListDirectory(directory).size(), OutputSuffixes().size());
  ASSERT_EQ(result.Classes.GetSize(), 8u);
  ASSERT_EQ(result.EnhancedClasses.GetSize(), 7u);

  // The stored truths are the returned ones; they differ only where 5 became 8.
  const auto  truth = vexa::ReadLabelImage(prefix + "_discrete_truth.mha");
  const auto  enhancedTruth = vexa::ReadLabelImage(prefix + "_discrete_enh_truth.mha");
  std::size_t tumor = 0, enhancing = 0;
  for (std::size_t o = 0; o < 16 * 16 * 16; ++o)
  {
    const unsigned char t = truth->GetBufferPointer()[o];
    const unsigned char e = enhancedTruth->GetBufferPointer()[o];
    EXPECT_EQ(t, result.Truth->GetBufferPointer()[o]);
    EXPECT_EQ(e, result.EnhancedTruth->GetBufferPointer()[o]);
    EXPECT_TRUE(e == t || (t == 5 && e == 8)) << o;
    tumor += t == 5;
    enhancing += e == 8;
  }
  // Without voxels of both kinds the comparison above would pass without testing the step from 5
  // to 8.
  EXPECT_GT(tumor, 0u);
  EXPECT_GT(enhancing, 0u);

  // The probability files hold the classes before smoothing.
  vexa::TissueProbabilityInputs fresh = BrainInputs(prefix, 2);
  FloatImageListType            classes;
  // Computed from new inputs, because the function takes over the early infiltration image it is
  // given.
  Silently([&] { classes = vexa::ComputeDiseasedClasses(fresh); });
  for (unsigned int k = 0; k < 7; ++k)
  {
    const auto stored = vexa::ReadUShortImage(prefix + "_prob" + std::to_string(k + 1) + ".mha");
    for (std::size_t o = 0; o < 16 * 16 * 16; ++o)
    {
      const double v = std::min(65535.0, std::max(0.0, 65535.0 * classes[k]->GetBufferPointer()[o]));
      // Rounding to an integer moves a value by up to 0.5; the other 0.01 covers float error.
      ASSERT_NEAR(stored->GetBufferPointer()[o], v, 0.51) << k << " " << o;
    }
  }
}

TEST(TissueProbabilityStage, OutputsDoNotDependOnTheThreadCount)
{
  const fixtures::ScratchDirectory scratch[2];
  std::vector<std::string>         runs;
  for (unsigned int threads : { 1u, 4u })
  {
    const std::string &           directory = scratch[runs.size()].Path();
    vexa::TissueProbabilityInputs in = BrainInputs(directory + "/Brain", threads);
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
    Silently([&] { RunStage(in); });
    runs.push_back(directory);
  }
  for (const std::string & suffix : OutputSuffixes())
  {
    const std::string a = ReadBytes(runs[0] + "/Brain" + suffix);
    // Two unreadable files would otherwise compare as equal.
    EXPECT_FALSE(a.empty()) << suffix;
    EXPECT_EQ(a, ReadBytes(runs[1] + "/Brain" + suffix)) << suffix;
  }
}

// One voxel per case: the composition at the voxel and what the region truth
// makes of it. Constant Gad textures: white matter 700 (weight 1.2, so the
// enhancement shows from 1.25 x 840 = 1050), grey matter 480, CSF 180, dura
// 350, non-enhancing tumour 400, enhancing tissue 900 (weight 2.2), core 300.
TEST(TumorRegions, FollowTheCompositionVoxelByVoxel)
{
  struct Case
  {
    const char * name;
    // white, grey, CSF, dura, non-enhancing, enhancing (enhanced list);
    // early infiltration (core), tumour class, vessel class, rest.
    float         e[6];
    float         core, tumor, vessel, rest;
    float         infiltration;
    unsigned char region;
  };
  // Gad levels at weight times texture are white 840, grey 480, CSF 144 and enhancing 1980. With
  // 0.7 white and 0.3 enhancing the voxel has 588 + 594 = 1182, above 1050, and gets region 3,
  // unless the vessel class exceeds the tumour class, as 0.3 against 0.1. With 0.85 and 0.15 it
  // has 714 + 297 = 1011, too little, and the infiltration of 0.3 makes it region 2. With 0.3
  // grey, 0.3 CSF and 0.4 enhancing it has 979.2, and the dominant tumour makes it region 1.
  const Case cases[] = {
    { "healthy white matter", { 1, 0, 0, 0, 0, 0 }, 0, 0, 0, 0, 0, 0 },
    { "enhancement lifting white matter", { 0.7f, 0, 0, 0, 0, 0.3f }, 0, 0.3f, 0, 0, 0.3f, 3 },
    { "an enhancing vessel", { 0.7f, 0, 0, 0, 0, 0.3f }, 0, 0.1f, 0.3f, 0, 0, 0 },
    { "faint enhancement in infiltrated white matter", { 0.85f, 0, 0, 0, 0, 0.15f }, 0, 0.15f, 0, 0, 0.3f, 2 },
    { "enhancement too faint to show, tumour dominant", { 0, 0.3f, 0.3f, 0, 0, 0.4f }, 0, 0.4f, 0, 0, 0.9f, 1 },
    { "core dominant", { 0.4f, 0, 0, 0, 0, 0 }, 0.6f, 0, 0, 0, 0.8f, 1 },
    { "non-enhancing tumour dominant", { 0, 0.5f, 0, 0, 0.5f + 1e-3f, 0 }, 0, 0.5f, 0, 0, 0.6f, 1 },
    { "a tie stays healthy", { 0.5f, 0, 0, 0, 0, 0 }, 0.5f, 0, 0, 0, 0, 0 },
    { "infiltration at the threshold", { 1, 0, 0, 0, 0, 0 }, 0, 0, 0, 0, 0.25f, 2 },
    { "infiltration just below it", { 1, 0, 0, 0, 0, 0 }, 0, 0, 0, 0, 0.2499f, 0 },
    { "outside the brain", { 0.01f, 0, 0, 0, 0, 0 }, 0, 0, 0, 0.99f, 0, 0 },
  };
  const unsigned int n = sizeof(cases) / sizeof(cases[0]);
  const Grid         g{ n, 1, 1 };
  auto               perCase = [&](auto value)
  { return fixtures::MakeFloat(g, [&](unsigned int x, unsigned int, unsigned int) { return value(cases[x]); }); };

  FloatImageListType enhanced;
  for (unsigned int i = 0; i < 6; ++i)
  {
    enhanced.Append(perCase([i](const Case & c) { return c.e[i]; }));
  }
  FloatImageListType classes;
  for (unsigned int i = 0; i < 8; ++i)
  {
    classes.Append(perCase(
      [i](const Case & c)
      {
        // The four healthy classes fall to the default and take the same fractions as in the
        // enhanced list.
        switch (i)
        {
          case vexa::TumorClass:
            return c.tumor;
          case vexa::EarlyInfiltrationClass:
            return c.core;
          case vexa::VesselClass:
            return c.vessel;
          case 7:
            return c.rest;
          default:
            return c.e[i];
        }
      }));
  }
  const FloatImageType::Pointer infiltration = perCase([](const Case & c) { return c.infiltration; });
  FloatImageListType            gad;
  // In the order of the enhanced list, with the core last, so that dropping the seventh entry
  // below removes the core texture alone.
  for (float t : { 700.0f, 480.0f, 180.0f, 350.0f, 400.0f, 900.0f, 300.0f })
  {
    gad.Append(fixtures::MakeConstant(g, t));
  }
  // Without the core texture the core still counts as tumour; none of the
  // cases is bright through it.
  FloatImageListType gadWithoutCore;
  for (unsigned int i = 0; i < 6; ++i)
  {
    gadWithoutCore.Append(gad[i]);
  }
  for (const FloatImageListType * textures : { &gad, &gadWithoutCore })
  {
    SCOPED_TRACE(textures->GetSize());
    // The threshold 0.25 is inclusive: an infiltration of 0.25f, exact in float, gives region 2
    // and 0.2499f gives 0.
    const auto regions = vexa::ComputeTumorRegions(classes, enhanced, *textures, infiltration, 0.25, 2);
    for (unsigned int x = 0; x < n; ++x)
    {
      EXPECT_EQ(int(regions->GetBufferPointer()[x]), int(cases[x].region)) << cases[x].name;
    }
  }
}

TEST(TissueProbabilityStage, RefusesBadInputsBeforeWritingAnything)
{
  struct Case
  {
    const char *                                                       name;
    std::function<void(vexa::TissueProbabilityInputs &, const Grid &)> breakIt;
    const char *                                                       text;
  };
  // The messages count from 1, so map index 2 is reported as map 3. The last case puts the prefix
  // into a directory that does not exist.
  const Case cases[] = {
    { "four anatomical maps",
      [](vexa::TissueProbabilityInputs & in, const Grid &) { in.AnatomicalMaps.Remove(4); },
      "need the 5 anatomical maps (white matter, grey matter, CSF, dura, vessel), got 4" },
    { "a map off the grid",
      [](vexa::TissueProbabilityInputs & in, const Grid &) {
        in.AnatomicalMaps[2] = fixtures::MakeConstant(Grid{ 16, 16, 15 }, 0.0f);
      },
      "anatomical map 3 (16x16x15 voxels" },
    { "no seed", [](vexa::TissueProbabilityInputs & in, const Grid &) { in.Seed = nullptr; }, "tumor seed is missing" },
    { "body force field off the grid",
      [](vexa::TissueProbabilityInputs & in, const Grid &) {
        in.BodyForceField = ConstantField(Grid{ 15, 16, 16 }, 0, 0, 0);
      },
      "body force deformation field (15x16x16 voxels" },
    { "four FLAIR textures",
      [](vexa::TissueProbabilityInputs & in, const Grid &) { in.Textures.FLAIR.Remove(0); },
      "needs 5 FLAIR textures, got 4" },
    { "unknown enhancement mode",
      [](vexa::TissueProbabilityInputs & in, const Grid &) { in.Enhancement = static_cast<vexa::EnhancementMode>(3); },
      "unknown contrast enhancement mode 3" },
    { "missing output directory",
      [](vexa::TissueProbabilityInputs & in, const Grid &) { in.OutputPrefix += "/missing/Brain"; },
      "/missing\" of the prefix" },
  };
  for (const Case & tc : cases)
  {
    SCOPED_TRACE(tc.name);
    const fixtures::ScratchDirectory scratch;
    const std::string &              directory = scratch.Path();
    vexa::TissueProbabilityInputs    in = BrainInputs(directory + "/Brain", 2);
    tc.breakIt(in, Grid{ 16, 16, 16 });
    const std::string error = Silently([&] { RunStage(in); });
    EXPECT_NE(error.find(tc.text), std::string::npos) << error;
    // The checks have to come before the first file is written; a refusal halfway would leave
    // files here.
    EXPECT_TRUE(ListDirectory(directory).empty());
  }
}

} // namespace
