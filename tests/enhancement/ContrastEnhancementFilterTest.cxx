/*
 * Checks a filter that turns tumour and vessel probabilities into seven output probabilities
 * through random source and sink chains, mask dilation and explicit reaction-diffusion steps.
 * Small synthetic grids feed the filter, and the results are compared with replayed draws, closed
 * formulas, ITK's own dilation or a second filter run phase by phase. Random numbers come from one
 * shared generator, so a test that compares draws or two runs must seed it just before the part it
 * compares. Phases called by hand follow the order sampling, dilation, initial field, steps,
 * composition; Prepare covers what comes before the first Step.
 */
#include "imaging/ContrastEnhancementFilter.h"
#include "common/RandomGenerator.h"
#include "imaging/MRImageSynthesis.h"

#include <gtest/gtest.h>
#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using vexa::ContrastEnhancementFilter;
using vexa::FloatImageType;
using vexa::LabelImageType;
using ImageList = ContrastEnhancementFilter::ImageListType;

// Plain aggregate, so tests can write { 8, 8, 8 } for unit spacing or append three spacings, as in
// { 7, 6, 5, 2.0, 1.0, 0.5 }. The member order is therefore part of its use.
struct Grid
{
  unsigned int nx, ny, nz;
  double       sx = 1.0, sy = 1.0, sz = 1.0;

  std::size_t
  Offset(unsigned int x, unsigned int y, unsigned int z) const
  {
    // x runs fastest, then y, then z, which is ITK's buffer order. On an 8 x 8 x 8 grid, (2, 5, 3)
    // gives 2 + 8 * (5 + 8 * 3) = 234. The casts widen to size_t before the products are formed.
    return x + static_cast<std::size_t>(nx) * (y + static_cast<std::size_t>(ny) * z);
  }
  std::size_t
  Voxels() const
  {
    return static_cast<std::size_t>(nx) * ny * nz;
  }
};

template<typename TImage>
typename TImage::Pointer
MakeImage(const Grid & g, typename TImage::PixelType value)
{
  auto                            image = TImage::New();
  typename TImage::RegionType     region;
  const typename TImage::SizeType size = { { g.nx, g.ny, g.nz } };
  typename TImage::SpacingType    spacing;
  spacing[0] = g.sx;
  spacing[1] = g.sy;
  spacing[2] = g.sz;
  // No start index is given, so the region begins at zero and Grid::Offset can be used directly on
  // the image buffer.
  region.SetSize(size);
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->Allocate();
  // Allocate() leaves the pixels uninitialised by default; the fill gives the tests a defined
  // background.
  image->FillBuffer(value);
  return image;
}

// Six class volumes (white matter everywhere but where f says tumour) and a
// vessel volume, as the probability stage hands them over.
struct Inputs
{
  Grid                    grid;
  ImageList               classes;
  FloatImageType::Pointer vessel;
};

// The two functions are evaluated once per voxel with index coordinates. Classes other than 0 and
// 4 stay zero, and tests that need tissue there write into the buffers afterwards.
Inputs
MakeInputs(const Grid &                                                           g,
           const std::function<float(unsigned int, unsigned int, unsigned int)> & tumor,
           const std::function<float(unsigned int, unsigned int, unsigned int)> & vessel)
{
  Inputs in;
  in.grid = g;
  for (int k = 0; k < 6; ++k)
  {
    in.classes.Append(MakeImage<FloatImageType>(g, 0.0f));
  }
  in.vessel = MakeImage<FloatImageType>(g, 0.0f);
  for (unsigned int z = 0; z < g.nz; ++z)
  {
    for (unsigned int y = 0; y < g.ny; ++y)
    {
      for (unsigned int x = 0; x < g.nx; ++x)
      {
        const std::size_t o = g.Offset(x, y, z);
        const float       t = tumor(x, y, z);
        in.classes[4]->GetBufferPointer()[o] = t;
        // Presence of tumour decides, not its amount: a tumour value of 0.9 leaves white matter at
        // 0, not 0.1, so the healthy-tissue rule of the mask clean-up does not act inside the
        // tumour.
        in.classes[0]->GetBufferPointer()[o] = t > 0.0f ? 0.0f : 1.0f;
        in.vessel->GetBufferPointer()[o] = vessel(x, y, z);
      }
    }
  }
  return in;
}

// A cube of tumour (probability 0.9) in [lo, hi]^3 and a constant vessel map.
Inputs
CubeInputs(const Grid & g, unsigned int lo, unsigned int hi, float vessel)
{
  // Both bounds are inclusive: lo = 2 and hi = 5 give 4 * 4 * 4 = 64 voxels. Bounds may pass the
  // grid, which fills it when the cube covers it (0 to 10 on a 7 x 6 x 5 grid) and leaves it
  // without tumour when lo lies outside.
  return MakeInputs(
    g,
    [=](unsigned int x, unsigned int y, unsigned int z)
    { return (x >= lo && x <= hi && y >= lo && y <= hi && z >= lo && z <= hi) ? 0.9f : 0.0f; },
    [=](unsigned int, unsigned int, unsigned int) { return vessel; });
}

// A ball of tumour of radius 6 in a 17^3 grid, vessels beyond radius 7.
Grid
SphereGrid()
{
  return Grid{ 17, 17, 17 };
}

// Undoes Grid::Offset and measures the distance from voxel (8, 8, 8). Offset 2456 gives x = 2456 %
// 17 = 8, y = 144 % 17 = 8 and z = 2456 / 289 = 8, so radius 0. The centre is fixed, so the grid
// must stay 17 voxels wide on each axis.
double
SphereRadius(const Grid & g, std::size_t o)
{
  const double x = static_cast<double>(o % g.nx) - 8.0;
  const double y = static_cast<double>((o / g.nx) % g.ny) - 8.0;
  const double z = static_cast<double>(o / (g.nx * g.ny)) - 8.0;
  return std::sqrt(x * x + y * y + z * z);
}

Inputs
SphereInputs()
{
  const Grid g = SphereGrid();
  auto radius = [g](unsigned int x, unsigned int y, unsigned int z) { return SphereRadius(g, g.Offset(x, y, z)); };
  // The shell with radius above 6 and up to 7 is neither tumour nor vessel. Along x through the
  // centre, voxel 14 (radius 6) is tumour, 15 (radius 7) is empty and 16 (radius 8) is vessel. A
  // mark's radius therefore tells which region it lies in.
  return MakeInputs(
    g,
    [=](unsigned int x, unsigned int y, unsigned int z) { return radius(x, y, z) <= 6.0 ? 1.0f : 0.0f; },
    [=](unsigned int x, unsigned int y, unsigned int z) { return radius(x, y, z) > 7.0 ? 0.5f : 0.0f; });
}

// Leaves the iteration count, time step and rates alone; a test that depends on one of them sets
// it itself.
void
Configure(ContrastEnhancementFilter * filter, const Inputs & in, vexa::EnhancementMode mode, int threads = 2)
{
  filter->SetInputProbabilities(in.classes);
  filter->SetVesselProbability(in.vessel);
  filter->SetEnhancementMode(mode);
  filter->SetNumberOfThreads(threads);
}

// Counts non-zero values as marked, not just 1. Offsets come out in ascending order, so two
// results can be compared directly as vectors.
std::vector<std::size_t>
Marked(const LabelImageType * mask)
{
  std::vector<std::size_t> marked;
  const std::size_t        n = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t o = 0; o < n; ++o)
  {
    if (mask->GetBufferPointer()[o] != 0)
    {
      marked.push_back(o);
    }
  }
  return marked;
}

// Compares bit patterns, which is stricter than == on floats: +0 and -0 count as different. The
// size check comes first so that memcmp does not read past the shorter buffer.
bool
SameBits(const FloatImageType * a, const FloatImageType * b)
{
  const std::size_t n = a->GetLargestPossibleRegion().GetNumberOfPixels();
  return n == b->GetLargestPossibleRegion().GetNumberOfPixels() &&
         std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), n * sizeof(float)) == 0;
}

// The chains of the uniform mode when every proposal is accepted at once: the
// tumour probability is constant and so is the vessel probability, so no
// acceptance draw is ever made. Returns the source mask before dilation and
// leaves the generator where the filter's sampling must leave it.
struct ChainReplay
{
  // Holds the sources of both chains. The vessel chain must see the tumour sources, because a
  // proposal that lands on one of them is skipped too.
  std::set<std::size_t> sources;
  unsigned int          tumorSources = 0;
  unsigned int          vesselSources = 0;
  unsigned int          skippedProposals = 0;
  std::set<std::size_t> visitedDuringBurnIn;
};

// The caller seeds the generator first and passes a non-empty list, since n - 1 would wrap around
// for an empty one. The list must be in ascending offset order, because a drawn integer is an
// index into it; another order would pick other voxels from the same draws.
ChainReplay
ReplayUniformChains(const Grid & g, const std::vector<std::size_t> & tumorList)
{
  vexa::RandomGenerator * rng = vexa::RandomGenerator::GetInstance();
  ChainReplay             replay;
  const unsigned int      n = static_cast<unsigned int>(tumorList.size());
  // Integer division: 64 / 20 is 3, so 64 voxels give a target of 13.
  const unsigned int      target = n / 20 + 10;

  // The start voxel is replaced in the first pass of the loop. The draw still has to be made, or
  // the rest of the stream would be shifted by one number.
  std::size_t current = tumorList[rng->GetIntegerUpTo(n - 1)];
  for (unsigned int attempts = 0; attempts < 10000000; ++attempts)
  {
    current = tumorList[rng->GetIntegerUpTo(n - 1)];
    // Attempts 0 to 199 move the chain without marking anything. They are kept apart so that the
    // test can show that the filter leaves such voxels unmarked.
    if (attempts < 200)
    {
      replay.visitedDuringBurnIn.insert(current);
      continue;
    }
    // insert().second is true just for a voxel that is new, and && then skips the increment for
    // repeats, so the target counts distinct voxels. Breaking right here leaves the generator
    // directly after the draw that found the last one.
    if (replay.sources.insert(current).second && ++replay.tumorSources == target)
    {
      break;
    }
  }

  // Elements of a braced list are evaluated from left to right, which fixes the order of these
  // draws as x, y, z. Passing them as function arguments would not guarantee that.
  long       p[3] = { static_cast<long>(rng->GetIntegerUpTo(g.nx - 1)),
                      static_cast<long>(rng->GetIntegerUpTo(g.ny - 1)),
                      static_cast<long>(rng->GetIntegerUpTo(g.nz - 1)) };
  const long extent[3] = { g.nx, g.ny, g.nz };
  for (unsigned int attempts = 0; attempts < 10000000; ++attempts)
  {
    long q[3];
    for (int a = 0; a < 3; ++a)
    {
      // Maps a draw in [0, 1] to a step in [-80, 80]. A draw of 0.75 gives +40; from position 3 on
      // an axis of 8 voxels that reaches 43 and is clamped to 7. On small grids many proposals
      // therefore end on the faces, which makes repeated hits likely.
      const float step = (2.0f * rng->GetUniformClosed() - 1.0f) * 80.0f;
      q[a] = std::min(std::max(p[a] + static_cast<long>(std::trunc(step)), 0L), extent[a] - 1);
    }
    const std::size_t proposed =
      g.Offset(static_cast<unsigned int>(q[0]), static_cast<unsigned int>(q[1]), static_cast<unsigned int>(q[2]));
    // A skipped proposal has used its three draws but does not move the chain: p is copied further
    // down, so the next step starts from the old position.
    if (replay.sources.count(proposed) != 0)
    {
      ++replay.skippedProposals;
      continue;
    }
    std::copy(q, q + 3, p);
    // The insertion succeeds here, as the check above has ruled out known sources. With a tumour
    // target of 13 the chain ends at 5 * 13 = 65 vessel sources.
    if (replay.sources.insert(proposed).second && ++replay.vesselSources == 5 * target)
    {
      break;
    }
  }
  return replay;
}

// Returns what the call prints to standard output. GoogleTest allows one such capture at a time,
// so calls must not be nested.
std::string
Capture(const std::function<void()> & run)
{
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

TEST(ContrastEnhancementFilter, UniformChainsFollowTheWrittenDraws)
{
  // N = 64 tumour voxels: 64 / 20 + 10 = 13 tumour sources and 5 x 13 vessel sources.
  const Grid               g{ 8, 8, 8 };
  const Inputs             in = CubeInputs(g, 2, 5, 0.5f);
  std::vector<std::size_t> tumorList;
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    if (in.classes[4]->GetBufferPointer()[o] > 0.0f)
    {
      tumorList.push_back(o);
    }
  }
  ASSERT_EQ(tumorList.size(), 64u);

  vexa::RandomGenerator::GetInstance()->Seed(1234);
  const ChainReplay replay = ReplayUniformChains(g, tumorList);
  // Initialisation: one closed draw per voxel in the uniform mode.
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    vexa::RandomGenerator::GetInstance()->GetUniformClosed();
  }
  // Serves as a fingerprint of the stream position after both chains and 512 initialisation draws.
  // If a full Update consumed one number more or less, its next integer would almost surely
  // differ.
  const unsigned int nextWord = vexa::RandomGenerator::GetInstance()->GetInteger();
  ASSERT_EQ(replay.tumorSources, 13u);
  ASSERT_EQ(replay.vesselSources, 65u);
  // Guards the fixture: if no proposal hit an existing source, the skip rule would not be
  // exercised and the comparison below would prove less.
  ASSERT_GT(replay.skippedProposals, 0u) << "the fixture must make vessel proposals land on sources";
  std::vector<std::size_t> burnInOnly;
  for (std::size_t o : replay.visitedDuringBurnIn)
  {
    // A voxel seen during the first 200 attempts may be accepted later as well. Those that did not
    // become sources are the ones that can reveal a missing burn-in.
    if (replay.sources.count(o) == 0)
    {
      burnInOnly.push_back(o);
    }
  }
  ASSERT_FALSE(burnInOnly.empty()) << "the fixture must visit voxels during the first 200 iterations only";

  vexa::RandomGenerator::GetInstance()->Seed(1234);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform);
  // Sampling is called alone, because dilation would grow the marks and hide which voxels the
  // chains chose.
  const std::string out = Capture([&] { filter->SampleSourcesAndSinks(); });

  const std::vector<std::size_t> sources = Marked(filter->GetSourceMask());
  EXPECT_EQ(std::set<std::size_t>(sources.begin(), sources.end()), replay.sources);
  EXPECT_TRUE(Marked(filter->GetSinkMask()).empty());
  for (std::size_t o : burnInOnly)
  {
    EXPECT_EQ(filter->GetSourceMask()->GetBufferPointer()[o], 0) << o;
  }
  EXPECT_EQ(filter->GetNumberOfTumorVoxels(), 64u);
  EXPECT_EQ(filter->GetNumberOfTumorSources(), 13u);
  EXPECT_EQ(filter->GetNumberOfTumorSinks(), 0u);
  EXPECT_EQ(filter->GetNumberOfVesselSources(), 65u);
  // The newline in the searched text closes the number, so a count such as 640 would not match 64.
  EXPECT_NE(out.find("Number of tumor voxels = 64\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Obtained 13 tumor sources\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Obtained 0 tumor sinks\n"), std::string::npos) << out;

  // The whole Update draws exactly the chains and one number per voxel.
  vexa::RandomGenerator::GetInstance()->Seed(1234);
  auto full = ContrastEnhancementFilter::New();
  Configure(full.GetPointer(), in, vexa::EnhancementMode::Uniform);
  // Two real steps are run to show that stepping draws nothing: the integer read after Update must
  // still be the one that follows the initialisation.
  full->SetIterations(2);
  const std::string fullOut = Capture([&] { full->Update(); });
  EXPECT_EQ(vexa::RandomGenerator::GetInstance()->GetInteger(), nextWord);
  EXPECT_NE(fullOut.find("  Generating  uniform  tumor enhancement\n"), std::string::npos) << fullOut;
}

TEST(ContrastEnhancementFilter, RingModeKeepsSourcesOffTheCoreAndSinksReachIt)
{
  const Grid   g = SphereGrid();
  const Inputs in = SphereInputs();
  vexa::RandomGenerator::GetInstance()->Seed(77);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Ring);
  const std::string out = Capture([&] { filter->SampleSourcesAndSinks(); });

  const unsigned int n = filter->GetNumberOfTumorVoxels();
  const unsigned int target = n / 20 + 10;
  // A ball of radius 6 has a volume of about 905 voxels, so the count must lie near that. With 900
  // voxels the target would be 900 / 20 + 10 = 55.
  ASSERT_GT(n, 800u);
  EXPECT_EQ(filter->GetNumberOfTumorSources(), target);
  EXPECT_GT(filter->GetNumberOfTumorSinks(), 0u);
  // The sink chain may end below its target, so the test bounds the count instead of fixing it.
  EXPECT_LE(filter->GetNumberOfTumorSinks(), target);
  EXPECT_NE(out.find("  Max tumor distance = "), std::string::npos) << out;

  // Smoothing the distance map makes the outermost tumour layer (radius near
  // 6) slightly negative in depth, so the source density is 0 there; it has
  // its maximum one layer in and is negligible in the core (radius < 3). The
  // sink density is wide and reaches the core.
  std::size_t tumorSources = 0;
  for (std::size_t o : Marked(filter->GetSourceMask()))
  {
    const double radius = SphereRadius(g, o);
    // The mask holds tumour and vessel sources together. The radius separates them, since vessel
    // probability begins beyond radius 7.
    if (radius <= 6.0)
    {
      ++tumorSources;
      EXPECT_GE(radius, 3.0) << o;
      EXPECT_LE(radius, 5.5) << o;
    }
  }
  EXPECT_GE(tumorSources, target);
  std::size_t coreSinks = 0;
  for (std::size_t o : Marked(filter->GetSinkMask()))
  {
    coreSinks += SphereRadius(g, o) < 3.0;
  }
  EXPECT_GT(coreSinks, 0u);
}

TEST(ContrastEnhancementFilter, NoTumorModeRunsOnlyTheVesselChain)
{
  const Grid   g{ 8, 8, 8 };
  // Vessel probability alternates along x between 0.5 and 0.005, on either side of the 0.01 limit,
  // so both branches of the field initialisation are met. The tumour corner is there to show that
  // this mode ignores it for sources and sinks.
  const Inputs in = MakeInputs(
    g,
    [](unsigned int x, unsigned int y, unsigned int z) { return (x < 4 && y < 4 && z < 4) ? 0.9f : 0.0f; },
    [](unsigned int x, unsigned int, unsigned int) { return x % 2 == 0 ? 0.5f : 0.005f; });
  vexa::RandomGenerator::GetInstance()->Seed(99);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::None);
  const std::string out = Capture(
    [&]
    {
      // The masks must be sampled, dilated and cleaned before InitializeField, because the field
      // takes its value 2 from the final source mask.
      filter->SampleSourcesAndSinks();
      filter->DilateAndCleanMasks();
    });
  EXPECT_EQ(filter->GetNumberOfTumorSources(), 0u);
  EXPECT_EQ(filter->GetNumberOfTumorSinks(), 0u);
  EXPECT_GT(filter->GetNumberOfVesselSources(), 0u);
  EXPECT_NE(out.find("Obtained 0 tumor sources\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Obtained 0 tumor sinks\n"), std::string::npos) << out;

  // The initial field: 2 at sources, 0 where v < 0.01, else in [0.5, 1], with
  // a second draw exactly where v >= 0.01.
  vexa::RandomGenerator::GetInstance()->Seed(5);
  filter->InitializeField();
  const unsigned int    next = vexa::RandomGenerator::GetInstance()->GetInteger();
  const float *         u = filter->GetCurrentField()->GetBufferPointer();
  const unsigned char * source = filter->GetSourceMask()->GetBufferPointer();
  std::size_t           draws = 0;
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    const float v = in.vessel->GetBufferPointer()[o];
    // The number of draws depends on the vessel value alone, also at sources, whose random values
    // are not used. Here 256 voxels take two draws and 256 take one, 768 in total.
    draws += v >= 0.01f ? 2 : 1;
    if (source[o] != 0)
    {
      EXPECT_EQ(u[o], 2.0f) << o;
    }
    else if (v < 0.01f)
    {
      EXPECT_EQ(u[o], 0.0f) << o;
    }
    else
    {
      EXPECT_GE(u[o], 0.5f) << o;
      EXPECT_LE(u[o], 1.0f) << o;
    }
  }
  vexa::RandomGenerator::GetInstance()->Seed(5);
  // Plain integers stand in for the uniform draws, which works because a uniform draw takes one
  // number from the generator. A change to that would break this count, not the field.
  for (std::size_t i = 0; i < draws; ++i)
  {
    vexa::RandomGenerator::GetInstance()->GetInteger();
  }
  EXPECT_EQ(vexa::RandomGenerator::GetInstance()->GetInteger(), next);
}

TEST(ContrastEnhancementFilter, WithoutTumorVoxelsOnlyVesselsEnhance)
{
  const Grid   g{ 8, 8, 8 };
  const Inputs in = CubeInputs(g, 9, 9, 0.5f); // the cube lies outside the grid
  vexa::RandomGenerator::GetInstance()->Seed(3);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Ring);
  filter->SetIterations(1);
  const std::string out = Capture([&] { filter->Update(); });
  EXPECT_NE(out.find("Number of tumor voxels = 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Obtained 0 tumor sources\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Obtained 0 tumor sinks\n"), std::string::npos) << out;
  // The target formula still applies with no tumour: 0 / 20 + 10 = 10, and the vessel chain takes
  // five times that.
  EXPECT_EQ(filter->GetNumberOfVesselSources(), 50u);
  EXPECT_EQ(filter->GetOutputProbabilities().GetSize(), 7u);
}

TEST(ContrastEnhancementFilter, CleanUpKeepsSourcesOverSinksAndDropsSourcesInHealthyTissue)
{
  const Grid        g{ 12, 12, 12 };
  Inputs            in = CubeInputs(g, 0, 11, 0.5f); // tumour everywhere, no healthy tissue
  const std::size_t both = g.Offset(2, 2, 2);
  const std::size_t sinkOnly = g.Offset(9, 9, 9);
  const std::size_t bothInTissue = g.Offset(2, 9, 2);
  const std::size_t sourceInTissue = g.Offset(9, 2, 9);
  const std::size_t sourceInTraces = g.Offset(5, 5, 5);
  // White matter + grey matter + CSF above 0.01 removes a source; 0.005 keeps it.
  in.classes[0]->GetBufferPointer()[bothInTissue] = 0.5f;
  // Each value is below the 0.01 limit, but together they make 0.011. The source must go, which
  // shows that the rule tests the sum and not the single classes.
  in.classes[0]->GetBufferPointer()[sourceInTissue] = 0.004f;
  in.classes[1]->GetBufferPointer()[sourceInTissue] = 0.004f;
  in.classes[2]->GetBufferPointer()[sourceInTissue] = 0.003f;
  in.classes[1]->GetBufferPointer()[sourceInTraces] = 0.005f;

  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform);
  // Sampling runs first so that the mask images exist. The marks it leaves are wiped below and
  // replaced by five chosen voxels, far enough apart that their dilated marks do not touch.
  Capture([&] { filter->SampleSourcesAndSinks(); });
  unsigned char * source = filter->GetSourceMask()->GetBufferPointer();
  unsigned char * sink = filter->GetSinkMask()->GetBufferPointer();
  std::fill(source, source + g.Voxels(), 0);
  std::fill(sink, sink + g.Voxels(), 0);
  source[both] = sink[both] = 1;
  sink[sinkOnly] = 1;
  source[bothInTissue] = sink[bothInTissue] = 1;
  source[sourceInTissue] = 1;
  source[sourceInTraces] = 1;
  filter->DilateAndCleanMasks();
  // The pointers are fetched again, so the checks hold even if dilation puts its result into new
  // images.
  source = filter->GetSourceMask()->GetBufferPointer();
  sink = filter->GetSinkMask()->GetBufferPointer();

  // Dilation by the unit ball reaches the six face neighbours.
  for (long d : { 0L, 1L, -1L, 12L, -12L, 144L, -144L })
  {
    SCOPED_TRACE(d);
    EXPECT_EQ(source[both + d], 1);
    EXPECT_EQ(sink[both + d], 0);
    EXPECT_EQ(sink[sinkOnly + d], 1);
    EXPECT_EQ(source[sourceInTraces + d], 1);
  }
  EXPECT_EQ(source[bothInTissue], 0);
  // Neither mark survives here. The sink has to give way to the source before the tissue rule
  // removes that source; in the reverse order nothing would be left to displace the sink.
  EXPECT_EQ(sink[bothInTissue], 0);
  EXPECT_EQ(source[sourceInTissue], 0);
  // The neighbour has no healthy tissue, so its dilated mark stays although the centre is cleared.
  // Cleaning therefore acts voxel by voxel after dilation; done before it, the source would have
  // vanished without spreading.
  EXPECT_EQ(source[sourceInTissue + 1], 1);
}

// One explicit step on u = a x^2 + b y^2 + c z^2 (index coordinates) with a
// constant coefficient k: the discrete Laplacian of a quadratic is exact, so
//   L = k (2a / hx^2 + 2b / hy^2 + 2c / hz^2).
// The masks' dilation replaces ITK's binary dilation: the same voxels for
// any thread count, on masks whose 1s touch every face and edge of the grid,
// sit alone or fill blocks, beside values that are neither 0 nor 1.
TEST(ContrastEnhancementFilter, MaskDilationMatchesITKBinaryDilation)
{
  struct Case
  {
    const char * name;
    Grid         grid;
    int          radius;
    unsigned int permille; // share of voxels set to 1 at random
  };
  // The thin grids matter most: with one slice, one row or axes shorter than the ball, the
  // structuring element reaches past the border on both sides at once.
  const Case cases[] = {
    { "sparse", { 13, 11, 9 }, 1, 20 },
    { "dense", { 13, 11, 9 }, 1, 400 },
    { "radius 2", { 12, 10, 11 }, 2, 30 },
    { "one slice", { 9, 8, 1 }, 1, 100 },
    { "one row", { 17, 1, 1 }, 2, 150 },
    { "thinner than the ball", { 3, 2, 4 }, 2, 200 },
    { "anisotropic", { 10, 9, 8, 0.5, 1.0, 2.5 }, 1, 60 },
  };
  using KernelType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  using DilateType = itk::BinaryDilateImageFilter<LabelImageType, LabelImageType, KernelType>;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto            mask = MakeImage<LabelImageType>(c.grid, 0);
    unsigned char * m = mask->GetBufferPointer();
    std::uint32_t   state = 12345u;
    for (std::size_t o = 0; o < c.grid.Voxels(); ++o)
    {
      // A small linear congruential generator with a fixed start value; unsigned overflow wraps by
      // definition, so the masks are the same in every run. It is separate from the shared
      // generator and leaves that one untouched.
      state = state * 1664525u + 1013904223u;
      // The low bits of such a generator repeat with short periods, so they are shifted out before
      // the remainder is taken.
      const unsigned int draw = (state >> 8) % 1000;
      // With a permille of 20, draws 0 to 19 give 1, draws 20 to 29 give 3 and the rest give 0.
      // The 3s check that a non-zero value is not mistaken for foreground.
      m[o] = draw < c.permille ? 1 : (draw < c.permille + 10 ? 3 : 0);
    }
    // Setting both end voxels puts marks in opposite corners of the grid, whatever the random
    // draws gave, and makes sure that no mask is empty.
    m[0] = 1;
    m[c.grid.Voxels() - 1] = 1;

    KernelType kernel;
    // ITK counts the radius in voxels, not in physical units, so the spacing of the anisotropic
    // case must not change the result.
    kernel.SetRadius(static_cast<KernelType::SizeValueType>(c.radius));
    kernel.CreateStructuringElement();
    auto dilate = DilateType::New();
    dilate->SetInput(mask);
    dilate->SetKernel(kernel);
    dilate->SetForegroundValue(1);
    dilate->Update();
    const unsigned char * expected = dilate->GetOutput()->GetBufferPointer();
    // Five threads exceed the slices of several grids, which covers the case of more workers than
    // slices.
    for (unsigned int threads : { 1u, 2u, 5u })
    {
      SCOPED_TRACE(threads);
      const LabelImageType::Pointer dilated = ContrastEnhancementFilter::DilateMask(mask, c.radius, threads);
      ASSERT_EQ(0, std::memcmp(expected, dilated->GetBufferPointer(), c.grid.Voxels()));
    }
  }
}

// Runs one step with one source, one sink and a smooth field, then recomputes each voxel in double
// precision. Growth is applied just at the source and decay just at the sink; the Laplacian acts
// on the whole interior.
TEST(ContrastEnhancementFilter, StepMatchesTheReactionDiffusionUpdate)
{
  struct Case
  {
    const char * name;
    float        timeStep, growth, decay;
  };
  // The source voxel starts at 0.29. By default it becomes 0.29 + 0.05 * (2 * 0.29 * 0.71 +
  // 0.0425) = 0.3127; with step 10 the sum is about 4.83 and is cut to 1. The sink starts at 0.14;
  // with decay 100 it would reach 0.14 + 0.05 * (0.0425 - 14) = -0.558 and is cut to 0.
  const Case cases[] = {
    { "defaults", 0.05f, 2.0f, 1.0f },
    { "clamped above by a long step", 10.0f, 2.0f, 1.0f },
    { "clamped below by a strong decay", 0.05f, 2.0f, 100.0f },
  };
  const Grid        g{ 7, 6, 5, 2.0, 1.0, 0.5 };
  const double      a = 0.01, b = 0.02, c = 0.005, k = 0.5;
  // With these numbers 0.5 * (0.005 + 0.04 + 0.04) = 0.0425. The three spacings differ so that a
  // mix-up of axes changes the result.
  const double      laplacian = k * (2 * a / 4.0 + 2 * b / 1.0 + 2 * c / 0.25);
  const std::size_t sourceVoxel = g.Offset(3, 3, 2);
  const std::size_t sinkVoxel = g.Offset(2, 2, 2);

  for (const Case & tc : cases)
  {
    SCOPED_TRACE(tc.name);
    const Inputs in = CubeInputs(g, 0, 10, 0.5f);
    auto         filter = ContrastEnhancementFilter::New();
    Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform, 1);
    filter->SetTimeStep(tc.timeStep);
    filter->SetGrowthRate(tc.growth);
    filter->SetDecayRate(tc.decay);
    // Prepare creates the masks, coefficients and field that are overwritten below, so the random
    // sampling has no influence on the step under test. Writing to them before this call would be
    // lost.
    Capture([&] { filter->Prepare(); });

    float *         u = filter->GetCurrentField()->GetBufferPointer();
    float *         kImage = filter->GetDiffusionCoefficientImage()->GetBufferPointer();
    unsigned char * source = filter->GetSourceMask()->GetBufferPointer();
    unsigned char * sink = filter->GetSinkMask()->GetBufferPointer();
    auto field = [&](unsigned int x, unsigned int y, unsigned int z) { return a * x * x + b * y * y + c * z * z; };
    for (unsigned int z = 0; z < g.nz; ++z)
      for (unsigned int y = 0; y < g.ny; ++y)
        for (unsigned int x = 0; x < g.nx; ++x)
        {
          const std::size_t o = g.Offset(x, y, z);
          u[o] = static_cast<float>(field(x, y, z));
          kImage[o] = static_cast<float>(k);
          source[o] = o == sourceVoxel;
          sink[o] = o == sinkVoxel;
        }

    filter->Step();
    // The current field is asked for again, so the check does not rely on the step writing into
    // the buffer that u points to.
    const float * next = filter->GetCurrentField()->GetBufferPointer();
    for (unsigned int z = 0; z < g.nz; ++z)
      for (unsigned int y = 0; y < g.ny; ++y)
        for (unsigned int x = 0; x < g.nx; ++x)
        {
          const std::size_t o = g.Offset(x, y, z);
          // The outermost layer has no complete set of neighbours and is 0 after a step, whatever
          // it held before. On this grid 5 * 4 * 3 = 60 inner voxels follow the formula.
          const bool        outer = x == 0 || y == 0 || z == 0 || x == g.nx - 1 || y == g.ny - 1 || z == g.nz - 1;
          double            expected = 0.0;
          if (!outer)
          {
            const double v = field(x, y, z);
            const double growth = o == sourceVoxel ? tc.growth * v * (1.0 - v) : 0.0;
            const double decay = o == sinkVoxel ? tc.decay * v : 0.0;
            expected = std::min(1.0, std::max(0.0, v + tc.timeStep * (growth + laplacian - decay)));
          }
          // The time step multiplies the rounding error of the rate, so the tolerance grows with
          // it: 2e-6 for a step of 0.05 and 2e-5 for a step of 10.
          EXPECT_NEAR(next[o], expected, 2e-6 * std::max(1.0f, tc.timeStep)) << x << " " << y << " " << z;
        }
  }
}

// Face coefficients are means of neighbouring voxels: with u = 0.05 x and k
// stepping from 0.5 (x <= 3) to 0.4, L = 0.05 (k+ - k-) / hx^2.
TEST(ContrastEnhancementFilter, StepAveragesCoefficientsOnFaces)
{
  const Grid   g{ 8, 4, 4, 2.0, 1.0, 1.0 };
  const Inputs in = CubeInputs(g, 0, 10, 0.5f);
  auto         filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform);
  // With a time step of 1 the change of the field equals the diffusion term itself. Both masks are
  // cleared below so that growth and decay add nothing.
  filter->SetTimeStep(1.0f);
  Capture([&] { filter->Prepare(); });
  float *         u = filter->GetCurrentField()->GetBufferPointer();
  float *         k = filter->GetDiffusionCoefficientImage()->GetBufferPointer();
  unsigned char * source = filter->GetSourceMask()->GetBufferPointer();
  unsigned char * sink = filter->GetSinkMask()->GetBufferPointer();
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    const unsigned int x = static_cast<unsigned int>(o % g.nx);
    u[o] = 0.05f * static_cast<float>(x);
    k[o] = x <= 3 ? 0.5f : 0.4f;
    source[o] = sink[o] = 0;
  }
  filter->Step();
  // At x = 3 the left face has 0.5 and the right face (0.5 + 0.4) / 2 = 0.45, so the change is
  // 0.05 * (-0.05) / 4 = -0.000625. At x = 4 the faces are 0.45 and 0.4, with the same change.
  // Elsewhere inside both faces agree and a linear field stays put; the two ends belong to the
  // zeroed outer layer.
  const double expected[] = { 0.0, 0.05, 0.10, 0.15 - 0.05 * 0.05 / 4, 0.20 - 0.05 * 0.05 / 4, 0.25, 0.30, 0.0 };
  for (unsigned int x = 0; x < g.nx; ++x)
  {
    // Row y = 1, z = 2 lies inside the 4 x 4 cross-section, so its zeros at both ends come from
    // the x faces alone.
    EXPECT_NEAR(filter->GetCurrentField()->GetBufferPointer()[g.Offset(x, 1, 2)], expected[x], 1e-6) << x;
  }
}

TEST(ContrastEnhancementFilter, StepRunsOnAtLeastTwoNonOverlappingPieces)
{
  EXPECT_EQ(ContrastEnhancementFilter::ComputeStepThreadCount(1), 2u);
  EXPECT_EQ(ContrastEnhancementFilter::ComputeStepThreadCount(-4), 2u);
  EXPECT_EQ(ContrastEnhancementFilter::ComputeStepThreadCount(5), 5u);
  // Zero asks for a share of ITK's default thread count. Integer division comes first: 16 threads
  // give 12, 6 give 3, and 3 give 0, which is raised to 2.
  EXPECT_EQ(ContrastEnhancementFilter::ComputeStepThreadCount(0),
            std::max(2u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() / 4 * 3));

  const Grid g{ 6, 5, 12 };
  for (int threads : { 1, 2, 4 })
  {
    SCOPED_TRACE(threads);
    const Inputs in = CubeInputs(g, 1, 4, 0.2f);
    auto         filter = ContrastEnhancementFilter::New();
    Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform, threads);
    Capture([&] { filter->Prepare(); });
    filter->Step();
    const auto & pieces = filter->GetStepRegions();
    ASSERT_EQ(pieces.GetSize(), static_cast<unsigned int>(std::max(threads, 2)));
    // Counts how many pieces contain each voxel. A count of exactly 1 throughout rules out gaps
    // and overlaps together; the outer layer is included.
    std::vector<int> cover(g.Voxels(), 0);
    for (unsigned int p = 0; p < pieces.GetSize(); ++p)
    {
      for (itk::ImageRegionConstIteratorWithIndex<FloatImageType> it(filter->GetCurrentField(), pieces[p]);
           !it.IsAtEnd();
           ++it)
      {
        const auto & i = it.GetIndex();
        ++cover[g.Offset(
          static_cast<unsigned int>(i[0]), static_cast<unsigned int>(i[1]), static_cast<unsigned int>(i[2]))];
      }
    }
    EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int c) { return c == 1; }));
  }
}

TEST(ContrastEnhancementFilter, ZeroIterationsComposeTheSmoothedInitialField)
{
  const Grid   g = SphereGrid();
  const Inputs in = SphereInputs();

  vexa::RandomGenerator::GetInstance()->Seed(11);
  auto phases = ContrastEnhancementFilter::New();
  Configure(phases.GetPointer(), in, vexa::EnhancementMode::Ring);
  Capture([&] { phases->Prepare(); });
  // The prepared field is copied out before composition, so the expected values do not depend on
  // what later calls do to the filter's buffer.
  std::vector<float> field(phases->GetCurrentField()->GetBufferPointer(),
                           phases->GetCurrentField()->GetBufferPointer() + g.Voxels());
  phases->ComposeOutputs();

  // The same seed makes Update sample the same masks and initial field as the hand-run phases
  // above.
  vexa::RandomGenerator::GetInstance()->Seed(11);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Ring);
  filter->SetIterations(0);
  Capture([&] { filter->Update(); });
  EXPECT_EQ(filter->GetStepRegions().GetSize(), 0u) << "no step may run";

  const ImageList outputs = filter->GetOutputProbabilities();
  ASSERT_EQ(outputs.GetSize(), 7u);
  bool enhanced = false;
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    // The field can reach 2 at sources, so it is limited to [0, 1] before it is used as a
    // fraction.
    const float b = std::min(1.0f, std::max(0.0f, field[o]));
    const float t = in.classes[4]->GetBufferPointer()[o];
    const float v = in.vessel->GetBufferPointer()[o];
    // The fraction b moves tumour probability into class 5. With t = 1, v = 0 and b = 0.6, class 4
    // keeps 0.4 and class 5 gets 0.6; with t = 0 and v = 0.5, class 5 gets 0.3.
    EXPECT_FLOAT_EQ(outputs[4]->GetBufferPointer()[o], t - t * b) << o;
    EXPECT_FLOAT_EQ(outputs[5]->GetBufferPointer()[o], v * b + t * b) << o;
    enhanced = enhanced || outputs[5]->GetBufferPointer()[o] > 0.0f;
  }
  // Without this check the equalities above would also hold for a field that is zero everywhere.
  EXPECT_TRUE(enhanced);
}

TEST(ContrastEnhancementFilter, OutputsPassHealthyClassesAndZeroTheOuterLayer)
{
  const Grid g{ 9, 8, 7 };
  Inputs     in = CubeInputs(g, 0, 8, 0.2f); // tumour reaches the outer layer
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    // A pattern of period 7 along the buffer makes a shifted or swapped copy visible, which a
    // constant would hide.
    in.classes[1]->GetBufferPointer()[o] = 0.001f * static_cast<float>(o % 7);
    // Input class 5 must not reach the output: the zeros expected for class 5 in the outer layer
    // would fail if this 0.3 were passed on or added.
    in.classes[5]->GetBufferPointer()[o] = 0.3f;
  }
  vexa::RandomGenerator::GetInstance()->Seed(21);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform);
  filter->SetIterations(2);
  Capture([&] { filter->Update(); });
  const ImageList outputs = filter->GetOutputProbabilities();
  ASSERT_EQ(outputs.GetSize(), 7u);
  for (unsigned int k = 0; k < 4; ++k)
  {
    EXPECT_TRUE(SameBits(outputs[k], in.classes[k])) << k;
    EXPECT_NE(outputs[k].GetPointer(), in.classes[k].GetPointer()) << "outputs are copies";
  }
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    EXPECT_EQ(outputs[6]->GetBufferPointer()[o], 0.0f) << o;
  }
  for (unsigned int z = 0; z < g.nz; ++z)
    for (unsigned int y = 0; y < g.ny; ++y)
      for (unsigned int x = 0; x < g.nx; ++x)
      {
        if (x > 0 && y > 0 && z > 0 && x < g.nx - 1 && y < g.ny - 1 && z < g.nz - 1)
        {
          continue;
        }
        const std::size_t o = g.Offset(x, y, z);
        // A step leaves the field at 0 in the outer layer, so the fraction moved is 0: the tumour
        // stays as it came in, though it reaches the border, and nothing is enhanced.
        EXPECT_EQ(outputs[4]->GetBufferPointer()[o], in.classes[4]->GetBufferPointer()[o]) << o;
        EXPECT_EQ(outputs[5]->GetBufferPointer()[o], 0.0f) << o;
      }
}

// Update steps only the voxels that can still change after the first steps;
// the outputs must be those of whole steps run one by one through the phases,
// with tissue in one corner, vessel along one face and wide empty space
// between them.
TEST(ContrastEnhancementFilter, UpdateMatchesWholeStepsWhereTheFieldHasSettled)
{
  const Grid   g{ 23, 19, 16 };
  const Inputs in = MakeInputs(
    g,
    [](unsigned int x, unsigned int y, unsigned int z)
    {
      // A ball of radius 4 around (6, 6, 5), far from the vessel planes at x = 21 and 22, so that
      // the active voxels form separate groups.
      const double dx = x - 6.0, dy = y - 6.0, dz = z - 5.0;
      return dx * dx + dy * dy + dz * dz <= 16.0 ? 0.95f : 0.0f;
    },
    // Vessel on the faces where the walk's long steps stop, so that its
    // chain ends early.
    [](unsigned int x, unsigned int, unsigned int) { return x >= 21 ? 0.7f : 0.0f; });
  // No healthy tissue, so that the vessel walk's first voxel stays a source,
  // most likely without a coefficient around it.
  for (std::size_t o = 0; o < g.Voxels(); ++o)
  {
    in.classes[0]->GetBufferPointer()[o] = 0.0f;
  }
  struct Case
  {
    vexa::EnhancementMode mode;
    int                   iterations;
    unsigned int          seed;
  };
  // Short and long runs are both needed: the shortcut depends on what has settled after the first
  // steps, and an error in it could take several more steps to show in the outputs.
  for (const Case & c : { Case{ vexa::EnhancementMode::Ring, 9, 5 },
                          Case{ vexa::EnhancementMode::Ring, 3, 8 },
                          Case{ vexa::EnhancementMode::Uniform, 9, 8 },
                          Case{ vexa::EnhancementMode::Uniform, 4, 5 } })
  {
    SCOPED_TRACE(static_cast<int>(c.mode) * 100 + c.iterations);
    vexa::RandomGenerator::GetInstance()->Seed(c.seed);
    auto phases = ContrastEnhancementFilter::New();
    Configure(phases.GetPointer(), in, c.mode, 3);
    Capture([&] { phases->Prepare(); });
    // Calling Step by hand processes the whole grid in each iteration and gives the reference for
    // Update's restricted steps.
    for (int i = 0; i < c.iterations; ++i)
    {
      phases->Step();
    }
    const float * field = phases->GetCurrentField()->GetBufferPointer();

    vexa::RandomGenerator::GetInstance()->Seed(c.seed);
    auto filter = ContrastEnhancementFilter::New();
    Configure(filter.GetPointer(), in, c.mode, 3);
    filter->SetIterations(c.iterations);
    Capture([&] { filter->Update(); });
    const ImageList outputs = filter->GetOutputProbabilities();
    std::size_t     settled = 0;
    for (std::size_t o = 0; o < g.Voxels(); ++o)
    {
      const float b = std::min(1.0f, std::max(0.0f, field[o]));
      const float t = in.classes[4]->GetBufferPointer()[o];
      const float v = in.vessel->GetBufferPointer()[o];
      // Compares exactly, without a tolerance: leaving out settled voxels must not change the
      // arithmetic of the others.
      ASSERT_EQ(outputs[5]->GetBufferPointer()[o], v * b + t * b) << o;
      ASSERT_EQ(outputs[4]->GetBufferPointer()[o], t - t * b) << o;
      // A voxel whose coefficient is zero counts as settled. More than half of the 23 * 19 * 16 =
      // 6992 voxels must be so, or the shortcut would have little to leave out.
      settled += phases->GetDiffusionCoefficientImage()->GetBufferPointer()[o] == 0.0f;
    }
    EXPECT_GT(settled, g.Voxels() / 2) << "the fixture must leave most voxels without a coefficient";
  }
}

TEST(ContrastEnhancementFilter, ResultsDoNotDependOnTheThreadCount)
{
  const Inputs in = SphereInputs();
  ImageList    reference;
  // 17 slices do not divide evenly by 3, 4 or 7, so the pieces differ in size and their borders
  // fall in different places.
  for (int threads : { 1, 3, 4, 7 })
  {
    SCOPED_TRACE(threads);
    // The generator is shared by all filters and keeps its position between passes, so it has to
    // be seeded again for each thread count.
    vexa::RandomGenerator::GetInstance()->Seed(42);
    auto filter = ContrastEnhancementFilter::New();
    Configure(filter.GetPointer(), in, vexa::EnhancementMode::Ring, threads);
    filter->SetIterations(20);
    Capture([&] { filter->Update(); });
    const ImageList outputs = filter->GetOutputProbabilities();
    if (reference.GetSize() == 0)
    {
      // The first pass sets the reference. The list holds smart pointers, so its images outlive
      // the filter that made them.
      reference = outputs;
      continue;
    }
    for (unsigned int k = 0; k < outputs.GetSize(); ++k)
    {
      EXPECT_TRUE(SameBits(outputs[k], reference[k])) << k;
    }
  }
}

TEST(ContrastEnhancementFilter, SecondUpdateRecomputesWithNewDraws)
{
  const Inputs in = SphereInputs();
  vexa::RandomGenerator::GetInstance()->Seed(8);
  auto filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Ring);
  filter->SetIterations(3);
  Capture([&] { filter->Update(); });
  // The marked voxels are copied out here because the next Update samples the masks anew.
  const std::vector<std::size_t> firstSinks = Marked(filter->GetSinkMask());
  // Nothing has been modified since the first run, yet calling Update must compute again and
  // continue the random stream where it stands.
  Capture([&] { filter->Update(); });
  const ImageList                second = filter->GetOutputProbabilities();
  const std::vector<std::size_t> secondSinks = Marked(filter->GetSinkMask());
  ASSERT_FALSE(firstSinks.empty());
  EXPECT_NE(firstSinks, secondSinks);

  // The second run equals a fresh filter started where the first run left the generator.
  vexa::RandomGenerator::GetInstance()->Seed(8);
  // This filter's results are not used. It runs to move the generator to the place where the first
  // of the two runs above left it.
  auto once = ContrastEnhancementFilter::New();
  Configure(once.GetPointer(), in, vexa::EnhancementMode::Ring);
  once->SetIterations(3);
  Capture([&] { once->Update(); });
  auto fresh = ContrastEnhancementFilter::New();
  Configure(fresh.GetPointer(), in, vexa::EnhancementMode::Ring);
  fresh->SetIterations(3);
  Capture([&] { fresh->Update(); });
  const ImageList expected = fresh->GetOutputProbabilities();
  EXPECT_EQ(Marked(fresh->GetSinkMask()), secondSinks);
  for (unsigned int k = 0; k < expected.GetSize(); ++k)
  {
    EXPECT_TRUE(SameBits(second[k], expected[k])) << k;
  }
}

TEST(ContrastEnhancementFilter, GetOutputProbabilitiesUpdatesOutOfDateInputs)
{
  const Grid   g{ 6, 6, 6 };
  const Inputs in = CubeInputs(g, 1, 4, 0.2f);
  auto         filter = ContrastEnhancementFilter::New();
  Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform);
  filter->SetIterations(1);
  ImageList outputs;
  Capture([&] { outputs = filter->GetOutputProbabilities(); });
  ASSERT_EQ(outputs.GetSize(), 7u);
  // Up to date now: no second run.
  const std::string out = Capture([&] { outputs = filter->GetOutputProbabilities(); });
  EXPECT_TRUE(out.empty()) << out;
}

TEST(ContrastEnhancementFilter, InputErrorsAreReportedInITKForm)
{
  struct Case
  {
    const char *                                               name;
    std::function<void(ContrastEnhancementFilter *, Inputs &)> breakIt;
    std::string                                                text;
    // True demands the whole description; false accepts a text that begins with the given words,
    // for messages that go on with further details of the grid.
    bool                                                       exact;
    // Where the error has always said it was raised; scripts match it.
    unsigned int line;
  };
  const Grid g{ 5, 5, 5 };
  const Case cases[] = {
    { "fewer than five inputs",
      [](ContrastEnhancementFilter * f, Inputs & in)
      {
        ImageList four;
        for (unsigned int k = 0; k < 4; ++k)
        {
          four.Append(in.classes[k]);
        }
        f->SetInputProbabilities(four);
        // Two errors are set at once, and the expected text names the number of inputs. This fixes
        // the order of the checks: the count comes before the vessel probability.
        f->SetVesselProbability(nullptr);
      },
      "Input probabilites < 5",
      true,
      253 },
    { "no vessel probability",
      [](ContrastEnhancementFilter * f, Inputs &) { f->SetVesselProbability(nullptr); },
      "No vessel probability",
      true,
      257 },
    { "input off the grid",
      [g](ContrastEnhancementFilter * f, Inputs & in)
      {
        ImageList list = in.classes;
        list[3] = MakeImage<FloatImageType>(Grid{ g.nx + 1, g.ny, g.nz }, 0.0f);
        f->SetInputProbabilities(list);
      },
      "Input probability 3 (6x5x5 voxels",
      false,
      268 },
    { "vessel off the grid",
      [g](ContrastEnhancementFilter * f, Inputs &) {
        // The voxel counts match and just the x spacing differs, so comparing sizes alone would
        // let this input pass.
        f->SetVesselProbability(MakeImage<FloatImageType>(Grid{ g.nx, g.ny, g.nz, 2.0 }, 0.0f));
      },
      "Vessel probability (5x5x5 voxels, spacing (2",
      false,
      275 },
    { "unknown mode",
      [](ContrastEnhancementFilter * f, Inputs &) { f->SetEnhancementMode(static_cast<vexa::EnhancementMode>(3)); },
      "Unknown enhancement mode 3",
      false,
      280 },
  };
  for (const Case & tc : cases)
  {
    SCOPED_TRACE(tc.name);
    Inputs in = CubeInputs(g, 1, 3, 0.2f);
    auto   filter = ContrastEnhancementFilter::New();
    Configure(filter.GetPointer(), in, vexa::EnhancementMode::Uniform);
    filter->SetIterations(1);
    // A good run comes first, so that there are results and counts which a failed Update could
    // disturb.
    Capture([&] { filter->Update(); });
    const ImageList before = filter->GetOutputProbabilities();
    tc.breakIt(filter.GetPointer(), in);

    std::ostringstream prefix;
    // The description contains the filter's address, so the expected prefix has to be built at run
    // time.
    prefix << "itk::ERROR: Object(" << static_cast<const void *>(filter.GetPointer()) << "): ";
    try
    {
      filter->Update();
      ADD_FAILURE() << "no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string description = e.GetDescription();
      if (tc.exact)
      {
        EXPECT_EQ(description, prefix.str() + tc.text);
      }
      else
      {
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // test for a prefix.
        EXPECT_EQ(description.rfind(prefix.str() + tc.text, 0), 0u) << description;
      }
      // File, line and location are compared with fixed values, so they must stay the same when
      // the code that raises the error moves.
      EXPECT_STREQ(e.GetFile(), "kelvane/ContrastEnhancementFilter");
      EXPECT_EQ(e.GetLine(), tc.line);
      EXPECT_STREQ(e.GetLocation(), "unknown");
    }
    // The cube from 1 to 3 has 3 * 3 * 3 = 27 tumour voxels, the count of the good run.
    EXPECT_EQ(filter->GetNumberOfTumorVoxels(), 27u) << "the filter is left unchanged";
    if (std::string(tc.name) == "no vessel probability")
    {
      // With the vessel input taken away, asking for the outputs neither throws nor recomputes: it
      // returns the same image object as after the good run.
      const ImageList after = filter->GetOutputProbabilities();
      EXPECT_EQ(after[5].GetPointer(), before[5].GetPointer());
    }
  }
}

// The parameter file names the enhancement mode and the noise model in any
// letter case; anything else is refused and leaves the value alone.
TEST(ImagingChoices, ParseInAnyLetterCaseAndRefuseOtherNames)
{
  // In the refused rows the mode column repeats the value set before the call, which must survive.
  // "rings" shows that a longer name is not matched by its beginning, and " ring" that blanks are
  // not trimmed.
  const struct
  {
    const char *          name;
    bool                  known;
    vexa::EnhancementMode mode;
  } modes[] = {
    { "ring", true, vexa::EnhancementMode::Ring }, { "Uniform", true, vexa::EnhancementMode::Uniform },
    { "NONE", true, vexa::EnhancementMode::None }, { "rings", false, vexa::EnhancementMode::Uniform },
    { "", false, vexa::EnhancementMode::Uniform }, { " ring", false, vexa::EnhancementMode::Uniform },
  };
  for (const auto & tc : modes)
  {
    SCOPED_TRACE(tc.name);
    vexa::EnhancementMode mode = vexa::EnhancementMode::Uniform;
    EXPECT_EQ(vexa::ParseEnhancementMode(tc.name, mode), tc.known);
    EXPECT_EQ(mode, tc.mode);
  }
  const struct
  {
    const char *     name;
    bool             known;
    vexa::NoiseModel model;
  } noises[] = {
    { "gaussian", true, vexa::NoiseModel::Gaussian },
    { "RiCiAn", true, vexa::NoiseModel::Rician },
    { "poisson", false, vexa::NoiseModel::Rician },
  };
  for (const auto & tc : noises)
  {
    SCOPED_TRACE(tc.name);
    // Starts from Rician, so the Gaussian row proves that an accepted name is written and the
    // poisson row that a refused one leaves the value as it was.
    vexa::NoiseModel model = vexa::NoiseModel::Rician;
    EXPECT_EQ(vexa::ParseNoiseModel(tc.name, model), tc.known);
    EXPECT_EQ(model, tc.model);
  }
}

} // namespace
