// The phantom's building blocks: noise, seed images, the command-line
// declaration, background writing and file names.

#include "TinyPhantom.h"

#include "phantom/BackgroundWriter.h"
#include "phantom/CommandLine.h"
#include "phantom/LatticeNoise.h"
#include "phantom/PhantomIO.h"
#include "phantom/ProceduralNoise.h"
#include "phantom/SeedImageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{

using vexa::Vec3;

TEST(ProceduralNoise, GradientMatchesFiniteDifferences)
{
  // None of the points lies on a cell boundary, and the 1e-6 step stays within one cell even for
  // -0.01. Negative coordinates are included because rounding towards zero instead of down would
  // pick the wrong cell there.
  const Vec3 points[] = { { 0.3, 0.7, 0.1 }, { 12.25, -3.5, 7.9 }, { -0.01, 4.99, 2.5 } };
  for (const Vec3 & p : points)
  {
    Vec3             g;
    const double     value = vexa::ProceduralNoise::Gradient(p, 42, g);
    constexpr double e = 1e-6;
    Vec3             ignored;
    // Central differences: the truncation error shrinks with e squared and rounding adds roughly
    // 1e-10, so the 1e-5 tolerance leaves ample room for both. Only the returned value matters
    // here, hence the discarded gradient.
    const double     gx = (vexa::ProceduralNoise::Gradient(p + Vec3{ e, 0, 0 }, 42, ignored) -
                       vexa::ProceduralNoise::Gradient(p - Vec3{ e, 0, 0 }, 42, ignored)) /
                      (2 * e);
    const double gy = (vexa::ProceduralNoise::Gradient(p + Vec3{ 0, e, 0 }, 42, ignored) -
                       vexa::ProceduralNoise::Gradient(p - Vec3{ 0, e, 0 }, 42, ignored)) /
                      (2 * e);
    const double gz = (vexa::ProceduralNoise::Gradient(p + Vec3{ 0, 0, e }, 42, ignored) -
                       vexa::ProceduralNoise::Gradient(p - Vec3{ 0, 0, e }, 42, ignored)) /
                      (2 * e);
    EXPECT_NEAR(g.x, gx, 1e-5);
    EXPECT_NEAR(g.y, gy, 1e-5);
    EXPECT_NEAR(g.z, gz, 1e-5);
    EXPECT_LE(std::abs(value), 1.5);
  }
  // Zero on the lattice, with the lattice gradient there.
  Vec3 g;
  EXPECT_DOUBLE_EQ(vexa::ProceduralNoise::Gradient({ 3, -2, 5 }, 7, g), 0.0);
  // The square root of 2 is the length of a vector with two components of 1 or -1 and one of 0,
  // such as (1, -1, 0).
  EXPECT_NEAR(Norm(g), std::sqrt(2.0), 1e-12);
}

TEST(LatticeNoise, EqualsValueNoiseAndVariesOverItsCell)
{
  // The sample points must stay inside this extent even after the largest shift: x ends at 38.8,
  // and 38.8 + 10 is still below 50.
  const vexa::LatticeNoise noise(99, 2.5, { 50, 40, 30 });
  double                   sum = 0.0;
  double                   sum2 = 0.0;
  double                   near = 0.0;
  double                   far = 0.0;
  int                      n = 0;
  for (double z = 1.0; z < 29.0; z += 1.3)
  {
    for (double y = 1.0; y < 29.0; y += 1.1)
    {
      for (double x = 1.0; x < 39.0; x += 0.9)
      {
        const double v = noise.Sample({ x, y, z });
        // Sampling at x equals the value noise at x / 2.5 with the same key. ASSERT ends the test
        // at the first mismatch, where EXPECT could report about 24,000 of them.
        ASSERT_NEAR(v, vexa::ProceduralNoise::Value({ x / 2.5, y / 2.5, z / 2.5 }, 99), 1e-6);
        sum += v;
        sum2 += v * v;
        // A shift of 0.5 is a fifth of the 2.5 cell, and the shift of 10 below is four whole
        // cells.
        near += v * noise.Sample({ x + 0.5, y, z });
        far += v * noise.Sample({ x + 10.0, y, z });
        ++n;
      }
    }
  }
  const double mean = sum / n;
  const double variance = sum2 / n - mean * mean;
  // Correlated over a fraction of the cell, independent over a few cells.
  EXPECT_GT((near / n - mean * mean) / variance, 0.7);
  // The absolute value is taken because the chance correlation left in a finite sample can have
  // either sign.
  EXPECT_LT(std::abs(far / n - mean * mean) / variance, 0.2);
}

// A 5x5x5 image with ITK's default zero origin and unit spacing, so voxel indices and physical
// coordinates are the same numbers in the tests that use it.
vexa::LabelImageType::Pointer
LabelBlock(unsigned char value)
{
  auto                           image = vexa::LabelImageType::New();
  vexa::LabelImageType::SizeType size = { { 5, 5, 5 } };
  image->SetRegions(size);
  image->Allocate();
  // Allocate() leaves the pixels uninitialised, so they must be filled before use.
  image->FillBuffer(value);
  return image;
}

TEST(SeedImageBuilder, MarksTheVoxelCentresInsideTheEllipsoid)
{
  struct Case
  {
    const char * name;
    Vec3         centre;
    Vec3         radii;
    std::size_t  voxels;
  };
  // A centre exactly on the surface counts as inside, which gives 1 + 6 = 7 for the unit sphere.
  // The needle takes x offsets of 1 (1 / 1.5 < 1) but not 2. The block's corners lie at 1.732,
  // within 1.75, while the next voxels along the axes lie at 2. With the centre at x = 0 the
  // neighbour at x = -1 does not exist, leaving 6.
  const Case cases[] = {
    { "unit sphere: centre and its six face neighbours", { 2, 2, 2 }, { 1, 1, 1 }, 7 },
    { "needle along x", { 2, 2, 2 }, { 1.5, 0.5, 0.5 }, 3 },
    { "sphere reaching the corners of the 3x3x3 block", { 2, 2, 2 }, { 1.75, 1.75, 1.75 }, 27 },
    { "half outside the grid", { 0, 2, 2 }, { 1, 1, 1 }, 6 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    vexa::SeedImageBuilder builder;
    builder.SetCentre(c.centre.x, c.centre.y, c.centre.z);
    builder.SetRadii(c.radii.x, c.radii.y, c.radii.z);
    const vexa::LabelImageType::Pointer seed = builder.Build(LabelBlock(1));
    std::size_t                         count = 0;
    for (std::size_t n = 0; n < 125; ++n)
    {
      // Seed voxels hold 0 or 1, so their sum is the number of marked voxels.
      count += seed->GetBufferPointer()[n];
    }
    EXPECT_EQ(count, c.voxels);
    EXPECT_EQ(builder.GetNumberOfVoxels(), c.voxels);
    // Every voxel of the block is labelled 1, so the count within the brain must equal the full
    // count.
    EXPECT_EQ(builder.GetNumberOfBrainVoxels(), c.voxels);
  }
}

TEST(SeedImageBuilder, RefusesSeedsTheRunWouldCleanAway)
{
  vexa::SeedImageBuilder builder;
  builder.SetCentre(2, 2, 2);
  builder.SetRadii(1, 1, 1);
  try
  {
    // Label 0 is background: the seed has its seven voxels, but none of them is in the brain.
    builder.Build(LabelBlock(0));
    FAIL() << "a seed outside the brain was accepted";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_NE(std::string(e.what()).find("entirely outside the brain"), std::string::npos) << e.what();
  }
  // The centre sits midway between eight voxel centres, each 0.866 away, so a radius of 0.4
  // reaches none and the seed would be empty.
  builder.SetCentre(2.5, 2.5, 2.5);
  builder.SetRadii(0.4, 0.4, 0.4);
  EXPECT_THROW(builder.Build(LabelBlock(1)), std::runtime_error);
  // NaN compares false with everything, so a plain test for r <= 0 would let it through, and
  // infinity is positive. Both need a check of their own.
  for (const double r : { 0.0, -1.0, std::nan(""), static_cast<double>(INFINITY) })
  {
    EXPECT_THROW(builder.SetRadii(1, r, 1), std::invalid_argument) << r;
  }
}

// A turned needle and an irregular sphere, on a 40^3 grid of 1 mm voxels.
TEST(SeedImageBuilder, TurnsTheEllipsoidAndPerturbsItsSurfaceWithinTheAmplitude)
{
  vexa::LabelImageType::Pointer  labels = vexa::LabelImageType::New();
  vexa::LabelImageType::SizeType size = { { 40, 40, 40 } };
  labels->SetRegions(size);
  labels->Allocate();
  labels->FillBuffer(1);
  auto inside = [](const vexa::LabelImageType * seed, int i, int j, int k) {
    return seed->GetPixel({ { i, j, k } }) != 0;
  };

  vexa::SeedImageBuilder needle;
  needle.SetCentre(20, 20, 20);
  needle.SetRadii(12, 2, 2);
  needle.SetOrientation(0, 0, 90);
  const vexa::LabelImageType::Pointer turned = needle.Build(labels);
  // The 90 degree turn moves the long axis from x to y. Both probes are 11 from the centre: within
  // the semi-axis of 12 along y, far beyond the 2 now left along x.
  EXPECT_TRUE(inside(turned, 20, 31, 20));
  EXPECT_FALSE(inside(turned, 31, 20, 20));

  const double radius = 10.0, amplitude = 3.0;
  // Builds the same sphere each time with only the noise key changing, so differences between two
  // results come from the key alone.
  auto         irregular = [&](unsigned int key)
  {
    vexa::SeedImageBuilder builder;
    builder.SetCentre(20, 20, 20);
    builder.SetRadii(radius, radius, radius);
    builder.SetIrregularity(amplitude, key);
    return builder.Build(labels);
  };
  const vexa::LabelImageType::Pointer a = irregular(1);
  const vexa::LabelImageType::Pointer b = irregular(2);
  std::size_t                         inA = 0, differ = 0, smooth = 0;
  for (int k = 0; k < 40; ++k)
    for (int j = 0; j < 40; ++j)
      for (int i = 0; i < 40; ++i)
      {
        const double r = std::sqrt((i - 20.0) * (i - 20.0) + (j - 20.0) * (j - 20.0) + (k - 20.0) * (k - 20.0));
        // With radius 10 and amplitude 3, voxels up to 7 from the centre must be marked and those
        // beyond 13 must not. In the shell between, the noise decides.
        if (r <= radius - amplitude)
        {
          EXPECT_TRUE(inside(a, i, j, k)) << i << " " << j << " " << k;
        }
        if (r > radius + amplitude)
        {
          EXPECT_FALSE(inside(a, i, j, k)) << i << " " << j << " " << k;
        }
        inA += inside(a, i, j, k);
        // Counts the voxels of the unperturbed sphere, to compare with the irregular one below.
        smooth += r <= radius;
        differ += inside(a, i, j, k) != inside(b, i, j, k);
      }
  // At least a twentieth of the shape must change with the key: about 200 voxels for a sphere of
  // some 4,200.
  EXPECT_GT(differ, inA / 20) << "the noise key does not change the shape";
  EXPECT_NE(inA, smooth);
  EXPECT_EQ(irregular(1)->GetPixelContainer()->Size(), a->GetPixelContainer()->Size());
  // The temporary image lives until the end of the full expression, so its buffer stays valid
  // while all 40 * 40 * 40 = 64000 voxels are compared.
  EXPECT_TRUE(std::equal(a->GetBufferPointer(), a->GetBufferPointer() + 64000, irregular(1)->GetBufferPointer()));
  EXPECT_THROW(vexa::SeedImageBuilder().SetIrregularity(-1, 1), std::invalid_argument);
}

// One required argument, one option that takes a value and one flag. The empty value name is what
// makes "fast" a flag.
vexa::CommandLine
Example()
{
  vexa::CommandLine cmd("tool", "does things");
  cmd.AddArgument("input", "the input");
  cmd.AddOption("level", "N", "a level");
  cmd.AddOption("fast", "", "a flag");
  return cmd;
}

TEST(CommandLine, ParsesItsDeclarationAndRefusesTheRest)
{
  struct Case
  {
    std::vector<const char *> argv;
    const char *              error; // nullptr: accepted
  };
  // The lists hold the arguments only, without a program name. After "--" nothing is read as an
  // option, so "-in" is accepted as the input.
  const Case cases[] = {
    { { "in" }, nullptr },
    { { "--level", "3", "in", "--fast" }, nullptr },
    { { "--level=3", "in" }, nullptr },
    { { "--", "-in" }, nullptr },
    { {}, "expected 1 argument, got 0" },
    { { "a", "b" }, "expected 1 argument, got 2" },
    { { "--speed", "in" }, "unknown option \"--speed\"" },
    { { "in", "--level" }, "option --level needs a value" },
    { { "--fast=1", "in" }, "option --fast takes no value" },
    { { "--fast", "--fast", "in" }, "given more than once" },
  };
  for (const Case & c : cases)
  {
    vexa::CommandLine cmd = Example();
    // The case without arguments has no argv[0] to name it by.
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
    if (c.error == nullptr)
    {
      EXPECT_TRUE(cmd.Parse(static_cast<int>(c.argv.size()), c.argv.data()));
      continue;
    }
    try
    {
      cmd.Parse(static_cast<int>(c.argv.size()), c.argv.data());
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test.
      ADD_FAILURE() << "accepted";
    }
    catch (const std::invalid_argument & e)
    {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }

  vexa::CommandLine cmd = Example();
  const char *      argv[] = { "--level=7", "file", "--fast" };
  ASSERT_TRUE(cmd.Parse(3, argv));
  EXPECT_EQ(cmd.GetValue("level"), "7");
  EXPECT_TRUE(cmd.Has("fast"));
  EXPECT_EQ(cmd.GetArgument(0), "file");
  const char * help[] = { "x", "--help", "--nonsense" };
  // Parse returns false for a help request instead of throwing, and the unknown option after
  // --help is not refused.
  EXPECT_FALSE(cmd.Parse(3, help));
  // The help names every declared option and argument.
  for (const char * text : { "--level N", "--fast", "--help", "<input>" })
  {
    EXPECT_NE(cmd.GetHelp().find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, ParsesNumbersStrictly)
{
  EXPECT_EQ(vexa::CommandLine::ParseUnsigned("seed", "12"), 12u);
  // A bare strtoul would accept "-1" and wrap it, skip the sign of "+1" and stop at the point of
  // "1.5". The last value exceeds the 32-bit maximum of 4294967295.
  for (const char * bad : { "", "-1", "+1", "1.5", "x", "99999999999" })
  {
    EXPECT_THROW(vexa::CommandLine::ParseUnsigned("seed", bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(vexa::CommandLine::ParseTriple("c", "1,-2.5,3e1", false), (std::vector<double>{ 1, -2.5, 30 }));
  // With the last parameter true, a single number stands for all three; with false the same "4" is
  // refused below.
  EXPECT_EQ(vexa::CommandLine::ParseTriple("r", "4", true), (std::vector<double>{ 4, 4, 4 }));
  for (const char * bad : { "1,2", "1,2,3,4", "1,,3", "a,b,c", "4", "nan,1,1" })
  {
    EXPECT_THROW(vexa::CommandLine::ParseTriple("c", bad, false), std::invalid_argument) << bad;
  }
}

TEST(BackgroundWriter, StopsAtTheFirstFailedJob)
{
  // Declared before the writers, so it outlives them and the jobs that hold a reference to it. It
  // is atomic because jobs increment it off this thread.
  std::atomic<int> done{ 0 };
  {
    vexa::BackgroundWriter writer(1, 2);
    writer.Submit([&] { ++done; });
    writer.Submit([] { throw std::runtime_error("disk full"); });
    // The failure may surface in a later Submit or only in Wait, depending on timing, so both are
    // inside the try block.
    try
    {
      for (int i = 0; i < 20; ++i)
      {
        writer.Submit([&] { ++done; });
      }
      writer.Wait();
      FAIL() << "the failure was not reported";
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_STREQ(e.what(), "disk full");
    }
  }
  // The jobs after the failure that had not started are dropped.
  EXPECT_LT(done.load(), 21);
  EXPECT_GE(done.load(), 1);

  vexa::BackgroundWriter writer(3, 1);
  for (int i = 0; i < 50; ++i)
  {
    writer.Submit([&] { ++done; });
  }
  // Jobs may still be running when this is read, so the count after Wait can be equal or higher.
  const int before = done.load();
  writer.Wait();
  EXPECT_GE(done.load(), before);
}

TEST(PhantomIO, WritesUnderATemporaryNameWithTheSameFormat)
{
  const std::string directory = vexa::MakeScratchDirectory("io");
  const std::string partial = vexa::PartialFileName(directory + "/seed.nii.gz");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(partial.rfind(directory + "/.seed.partial-", 0), 0u) << partial;
  // The double extension must survive whole, since the image format is chosen from the file name.
  EXPECT_EQ(partial.substr(partial.size() - 7), ".nii.gz");
  // A header naming its data file cannot be renamed: written in place.
  EXPECT_EQ(vexa::PartialFileName(directory + "/seed.mhd"), directory + "/seed.mhd");

  EXPECT_THROW(vexa::WritePhantomImage(directory + "/missing/seed.mha", LabelBlock(1).GetPointer()),
               std::runtime_error);
  vexa::WritePhantomText(directory + "/a.txt", "first");
  // Each line is trimmed, blank ones are dropped and the rest are joined with "; ".
  EXPECT_EQ(vexa::OneLine(" Could not read\n  the file \n\nFilename = x\n"), "Could not read; the file; Filename = x");
}

} // namespace
