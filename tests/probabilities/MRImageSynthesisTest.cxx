/*
 * Tests the bias field and the MR synthesis against values recomputed here. The random parts are
 * checked by replay: a test seeds the shared generator, draws the numbers that the code under test
 * should draw, and seeds again with the same value for the run itself, in one order or the other.
 * Pixels and the next integer drawn then have to agree, so an extra draw anywhere shifts the rest
 * and fails the test. The composition tests use slabs that hold one class apiece, so that a slab's
 * expected value is a product plus the background, rescaled.
 */
#include "Fixtures.h"

#include "common/RandomGenerator.h"
#include "imaging/MRImageSynthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace
{

using fixtures::Grid;
using vexa::FloatImageListType;
using vexa::FloatImageType;

double
Normalised(unsigned int i, unsigned int n)
{
  // Maps index i to [-1, 1 - 2/n]: for n = 4 the indices 0 to 3 give -1, -0.5, 0 and 0.5. The
  // upper end stays short of 1. Dividing by 2.0 makes the subtraction floating-point; in unsigned
  // arithmetic it would wrap below the middle.
  return 2.0 * (i - n / 2.0) / n;
}

// The monomials x^a y^b z^e of total degree <= 2 in the order of the
// coefficients: 1; z, y, x; z^2, yz, y^2, xz, xy, x^2.
const std::array<std::array<int, 3>, 10> MonomialExponents = { { { 0, 0, 0 },
                                                                 { 0, 0, 1 },
                                                                 { 0, 1, 0 },
                                                                 { 1, 0, 0 },
                                                                 { 0, 0, 2 },
                                                                 { 0, 1, 1 },
                                                                 { 0, 2, 0 },
                                                                 { 1, 0, 1 },
                                                                 { 1, 1, 0 },
                                                                 { 2, 0, 0 } } };

std::vector<double>
DrawCoefficients(unsigned int count)
{
  std::vector<double> c(count);
  for (unsigned int k = 0; k < count; ++k)
  {
    // A uniform draw u becomes 2u - 1 in [-1, 1], halved once more per position, so the
    // coefficient at position 3 stays within 1/8. One draw per coefficient, taken in ascending k,
    // has to match the order in InsertInhomogeneity, since both read the same random stream.
    c[k] = (2.0 * vexa::RandomGenerator::GetInstance()->GetUniformClosed() - 1.0) / std::pow(2.0, k);
  }
  return c;
}

double
Exponent(const std::vector<double> & c, const Grid & g, std::size_t o)
{
  const double x = Normalised(g.X(o), g.nx), y = Normalised(g.Y(o), g.ny), z = Normalised(g.Z(o), g.nz);
  double       s = 0.0;
  // The number of coefficients selects the degree: 4 and 10 entries cover degrees 1 and 2, and
  // none gives the exponent 0. More than 10 would read past the table. std::pow(0, 0) is 1, so the
  // constant term also holds where a coordinate is 0.
  for (std::size_t m = 0; m < c.size(); ++m)
  {
    const auto & p = MonomialExponents[m];
    s += c[m] * std::pow(x, p[0]) * std::pow(y, p[1]) * std::pow(z, p[2]);
  }
  return s;
}

TEST(InsertInhomogeneity, ScalesByTheExponentialOfTheRandomPolynomial)
{
  struct Case
  {
    unsigned int degree;
    unsigned int coefficients;
  };
  const Grid g{ 4, 6, 8 };
  // Degree 0 expects no draws at all, not one for the constant: the exponent is then 0, the factor
  // 1 and the image stays at 10.
  for (const Case tc : { Case{ 0, 0 }, Case{ 1, 4 }, Case{ 2, 10 } })
  {
    SCOPED_TRACE(tc.degree);
    vexa::RandomGenerator::GetInstance()->Seed(2024);
    const std::vector<double> c = DrawCoefficients(tc.coefficients);
    const unsigned int        next = vexa::RandomGenerator::GetInstance()->GetInteger();

    auto image = fixtures::MakeConstant(g, 10.0f);
    vexa::RandomGenerator::GetInstance()->Seed(2024);
    vexa::InsertInhomogeneity(image, tc.degree, 3);
    EXPECT_EQ(vexa::RandomGenerator::GetInstance()->GetInteger(), next) << "draws one closed uniform per monomial";
    for (std::size_t o = 0; o < g.Voxels(); ++o)
    {
      // The factor is clamped to [0.2, 5], and the tolerance grows with it because the error of a
      // float product is relative.
      const double f = std::min(5.0, std::max(0.2, std::exp(Exponent(c, g, o))));
      EXPECT_NEAR(image->GetBufferPointer()[o], 10.0 * f, 1e-4 * f) << o;
    }
  }

  // Degree 4: 35 monomials.
  vexa::RandomGenerator::GetInstance()->Seed(7);
  // Called for its draws alone, with the result dropped: the exponent table ends at degree 2, so
  // this degree is checked by the generator's position and not by pixels.
  DrawCoefficients(35);
  const unsigned int next = vexa::RandomGenerator::GetInstance()->GetInteger();
  auto               image = fixtures::MakeConstant(g, 1.0f);
  vexa::RandomGenerator::GetInstance()->Seed(7);
  vexa::InsertInhomogeneity(image, 4);
  EXPECT_EQ(vexa::RandomGenerator::GetInstance()->GetInteger(), next);
}

TEST(InsertInhomogeneity, FactorStaysWithinOneFifthAndFiveAndProductsStayNonNegative)
{
  // Find seeds whose degree-1 field leaves [ln 0.2, ln 5] somewhere on the grid.
  const Grid g{ 9, 9, 9 };
  for (const bool above : { true, false })
  {
    SCOPED_TRACE(above ? "above 5" : "below 0.2");
    unsigned int        seed = 1;
    std::vector<double> c;
    std::size_t         extreme = 0;
    // The exponent of a degree-1 field is at most 1 + 1/2 + 1/4 + 1/8 = 1.875, reached at the
    // corner where the coordinates are -1, while ln 5 is about 1.609. Few seeds go beyond the
    // limit, hence the search. ASSERT_LT ends it with a failure in place of an endless loop.
    for (;; ++seed)
    {
      ASSERT_LT(seed, 100000u);
      vexa::RandomGenerator::GetInstance()->Seed(seed);
      c = DrawCoefficients(4);
      double best = above ? -1e9 : 1e9;
      for (std::size_t o = 0; o < g.Voxels(); ++o)
      {
        const double s = Exponent(c, g, o);
        if (above ? s > best : s < best)
        {
          best = s;
          extreme = o;
        }
      }
      // The margin of 0.05 puts the unclamped factor clearly outside the limits, so rounding
      // cannot decide whether the clamp acts.
      if (above ? best > std::log(5.0) + 0.05 : best < std::log(0.2) - 0.05)
      {
        break;
      }
    }
    auto image = fixtures::MakeConstant(g, 1.0f);
    // A negative voxel times a positive factor is negative, and the test expects 0 there. A linear
    // field has its extremes at corners of the grid, so this centre voxel is not the extreme one.
    image->GetBufferPointer()[g.Offset(4, 4, 4)] = -3.0f;
    vexa::RandomGenerator::GetInstance()->Seed(seed);
    vexa::InsertInhomogeneity(image, 1);
    EXPECT_EQ(image->GetBufferPointer()[extreme], above ? 5.0f : 0.2f);
    EXPECT_EQ(image->GetBufferPointer()[g.Offset(4, 4, 4)], 0.0f);
    for (std::size_t o = 0; o < g.Voxels(); ++o)
    {
      if (o != g.Offset(4, 4, 4))
      {
        EXPECT_GE(image->GetBufferPointer()[o], 0.2f) << o;
        EXPECT_LE(image->GetBufferPointer()[o], 5.0f) << o;
      }
    }
  }
}

// A row of slabs along x, one per class: slab i holds class i alone (i < 7),
// slab 7 nothing. The enhanced list holds the healthy classes in slabs 0 to
// 3, non-enhancing tumour in slab 4 and enhancing tissue in slab 6.
struct SlabClasses
{
  Grid               grid{ 8, 3, 3 };
  FloatImageListType classes;
  FloatImageListType enhanced;
  FloatImageListType anatomy;

  SlabClasses()
  {
    for (unsigned int k = 0; k < 7; ++k)
    {
      classes.Append(fixtures::MakeFloat(grid, [k](unsigned int x, unsigned int, unsigned int) { return x == k; }));
      // Classes 0 to 4 keep their own slab and class 5, the enhancing tissue, moves to slab 6.
      // Slab 99 lies outside the grid and leaves the seventh map empty. Slab 5 is thus empty in
      // the enhanced list, and what appears there comes from the early infiltration in classes.
      const unsigned int slab = k < 5 ? k : (k == 5 ? 6 : 99);
      enhanced.Append(
        fixtures::MakeFloat(grid, [slab](unsigned int x, unsigned int, unsigned int) { return x == slab; }));
    }
    for (unsigned int k = 0; k < 5; ++k)
    {
      anatomy.Append(classes[k]);
    }
  }
};

float
Rescaled(double value, double minimum, double maximum)
{
  // Linear map of minimum to 0 and maximum to 4095; the two must differ.
  return static_cast<float>((value - minimum) / (maximum - minimum) * 4095.0);
}

// Core textures for the early-infiltration class (slab 5), T1Gad's the T1 one.
void
AddCoreTextures(vexa::MRTextureSet & textures, const Grid & g)
{
  // These become the sixth entries of T1, T2 and FLAIR but the seventh of Gad, whose sixth is the
  // enhancing tissue. The order counts, as the lists are read by position.
  textures.T1.Append(fixtures::MakeConstant(g, 61.0f));
  textures.T2.Append(fixtures::MakeConstant(g, 83.0f));
  textures.FLAIR.Append(fixtures::MakeConstant(g, 47.0f));
  textures.Gad.Append(fixtures::MakeConstant(g, 61.0f));
}

TEST(SynthesizeMRImages, ComposesWeightedTexturesWithBackground)
{
  for (const bool core : { false, true })
  {
    SCOPED_TRACE(core ? "with core textures" : "without core textures");
    const SlabClasses  slabs;
    const Grid &       g = slabs.grid;
    vexa::MRTextureSet textures = fixtures::ConstantTextures(g);
    if (core)
    {
      AddCoreTextures(textures, g);
    }
    vexa::MRImageSynthesisSettings settings;
    settings.GadNoiseStddev = settings.T1NoiseStddev = settings.T2NoiseStddev = settings.FLAIRNoiseStddev = 0.0;
    settings.GadMaxBiasDegree = settings.T1MaxBiasDegree = settings.T2MaxBiasDegree = settings.FLAIRMaxBiasDegree = 0;

    const vexa::MRImageSet images =
      vexa::SynthesizeMRImages(slabs.classes, slabs.enhanced, textures, slabs.anatomy, settings, 2);

    // Weights per class; T1Gad's sixth is the enhancing tissue.
    const double gad[6] = { 1.2, 1.0, 0.8, 0.75, 1.0, 2.2 };
    const double t1[5] = { 1.2, 1.0, 0.8, 0.9, 1.1 };
    const double t2[5] = { 0.6, 1.0, 1.2, 2.25, 1.0 };
    const double flair[5] = { 1.0, 1.0, 0.7, 0.8, 1.1 };
    struct Modality
    {
      const char *               name;
      const FloatImageType *     image;
      const FloatImageListType & texture;
      const double *             weights;
      double                     background;
    };
    // The entries point into images and textures, so both have to outlive this table. The weights
    // of T1, T2 and FLAIR end after five; a sixth is read for T1Gad alone.
    const Modality modalities[] = {
      { "T1Gad", images.T1Gad, textures.Gad, gad, 5.0 },
      { "T1", images.T1, textures.T1, t1, 5.0 },
      { "T2", images.T2, textures.T2, t2, 9.0 },
      { "FLAIR", images.FLAIR, textures.FLAIR, flair, 9.0 },
    };
    for (const Modality & m : modalities)
    {
      SCOPED_TRACE(m.name);
      const bool          isGad = m.image == images.T1Gad.GetPointer();
      std::vector<double> composed(g.nx, m.background);
      for (unsigned int slab = 0; slab < 5; ++slab)
      {
        composed[slab] += m.weights[slab] * m.texture[slab]->GetBufferPointer()[0];
      }
      if (isGad)
      {
        composed[6] += m.weights[5] * m.texture[5]->GetBufferPointer()[0];
      }
      // The early infiltration shows with weight 1, in T1Gad with the T1 core
      // texture; without core textures it shows nowhere.
      if (core)
      {
        composed[5] += m.texture[isGad ? 6 : 5]->GetBufferPointer()[0];
      }
      // The extremes over the slabs are those of the whole image, since each slab has voxels. For
      // T1Gad without core textures they are 5 and 5 + 2.2 * 777 = 1714.4; slab 0 holds 5 + 1.2 *
      // 103 = 128.6 and so becomes 123.6 / 1709.4 * 4095, about 296.1.
      const double minimum = *std::min_element(composed.begin(), composed.end());
      const double maximum = *std::max_element(composed.begin(), composed.end());
      for (std::size_t o = 0; o < g.Voxels(); ++o)
      {
        EXPECT_NEAR(m.image->GetBufferPointer()[o], Rescaled(composed[g.X(o)], minimum, maximum), 2e-3) << o;
      }
    }
  }
}

TEST(SynthesizeMRImages, AddsNoiseVoxelByVoxelInModalityOrder)
{
  for (const vexa::NoiseModel model : { vexa::NoiseModel::Gaussian, vexa::NoiseModel::Rician })
  {
    SCOPED_TRACE(model == vexa::NoiseModel::Rician ? "rician" : "gaussian");
    const SlabClasses slabs;
    const Grid &      g = slabs.grid;
    // All textures 0: the composed images are 0 and stay 0 when rescaled.
    vexa::MRTextureSet textures = fixtures::ConstantTextures(g, 0.0f, 0.0f);
    for (auto * list : { &textures.T1, &textures.T2, &textures.FLAIR, &textures.Gad })
    {
      for (unsigned int k = 0; k < list->GetSize(); ++k)
      {
        (*list)[k]->FillBuffer(0.0f);
      }
    }
    vexa::MRImageSynthesisSettings settings;
    settings.GadNoiseStddev = 0.1;
    settings.T1NoiseStddev = 2.0;
    settings.T2NoiseStddev = 0.3;
    settings.FLAIRNoiseStddev = 6.0;
    settings.GadMaxBiasDegree = settings.T1MaxBiasDegree = settings.T2MaxBiasDegree = settings.FLAIRMaxBiasDegree = 0;
    settings.Noise = model;

    vexa::RandomGenerator::GetInstance()->Seed(31);
    const vexa::MRImageSet images =
      vexa::SynthesizeMRImages(slabs.classes, slabs.enhanced, textures, slabs.anatomy, settings, 4);

    // Each variance is the standard deviation rounded to float, then squared.
    auto                    variance = [](double sd) { return static_cast<float>(sd) * static_cast<float>(sd); };
    vexa::RandomGenerator * rng = vexa::RandomGenerator::GetInstance();
    // Rician: the magnitude of the real draw (first) and the imaginary one.
    auto noise = [&](float var)
    {
      // The generator takes a variance, not a standard deviation. A Gaussian value costs one
      // normal draw, a Rician one two, so swapping or dropping a draw would shift what follows.
      const float real = rng->GetNormal(0.0f, var);
      if (model == vexa::NoiseModel::Gaussian)
      {
        return real;
      }
      const float imaginary = rng->GetNormal(0.0f, var);
      return std::sqrt(real * real + imaginary * imaginary);
    };
    rng->Seed(31);
    for (std::size_t o = 0; o < g.Voxels(); ++o)
    {
      SCOPED_TRACE(o);
      // Separate statements fix the draw order: T1Gad, T1, T2, FLAIR at one voxel, then the next
      // voxel. The comparison is exact and keeps the sign, so a Gaussian draw below zero is
      // expected as it is.
      EXPECT_EQ(images.T1Gad->GetBufferPointer()[o], noise(variance(0.1)));
      EXPECT_EQ(images.T1->GetBufferPointer()[o], noise(variance(2.0)));
      EXPECT_EQ(images.T2->GetBufferPointer()[o], noise(variance(0.3)));
      EXPECT_EQ(images.FLAIR->GetBufferPointer()[o], noise(variance(6.0)));
    }
    // Nothing more was drawn.
    const unsigned int next = rng->GetInteger();
    // A single-threaded run has to use up the same number of draws as the four-thread one: 72
    // voxels times 4 modalities, or 288 noise values.
    vexa::RandomGenerator::GetInstance()->Seed(31);
    vexa::SynthesizeMRImages(slabs.classes, slabs.enhanced, textures, slabs.anatomy, settings, 1);
    EXPECT_EQ(rng->GetInteger(), next);
  }
}

// Rician noise on a level v keeps the mean near sqrt(v^2 + sigma^2) for a
// bright level and gives the Rayleigh mean sigma sqrt(pi / 2) on a zero one.
TEST(SynthesizeMRImages, RicianNoiseHasTheMagnitudeStatistics)
{
  const Grid         g{ 40, 40, 40 };
  FloatImageListType classes;
  FloatImageListType enhanced;
  // Half of the grid is white matter, half nothing; the background is 0.
  for (unsigned int k = 0; k < 7; ++k)
  {
    // Class 0 fills x >= 20 and the other maps are empty. Rescaling then puts the dark half at 0
    // and the bright half at 4095 before the noise.
    auto map = fixtures::MakeFloat(g, [k](unsigned int x, unsigned int, unsigned int) { return k == 0 && x >= 20; });
    classes.Append(map);
    enhanced.Append(map);
  }
  FloatImageListType anatomy;
  for (unsigned int k = 0; k < 5; ++k)
  {
    anatomy.Append(classes[k]);
  }
  vexa::MRTextureSet             textures = fixtures::ConstantTextures(g, 0.0f, 0.0f);
  vexa::MRImageSynthesisSettings settings;
  settings.GadNoiseStddev = settings.T1NoiseStddev = settings.T2NoiseStddev = settings.FLAIRNoiseStddev = 100.0;
  settings.GadMaxBiasDegree = settings.T1MaxBiasDegree = settings.T2MaxBiasDegree = settings.FLAIRMaxBiasDegree = 0;
  settings.Noise = vexa::NoiseModel::Rician;
  vexa::RandomGenerator::GetInstance()->Seed(77);
  const vexa::MRImageSet images = vexa::SynthesizeMRImages(classes, enhanced, textures, anatomy, settings, 2);
  for (const FloatImageType * image :
       { images.T1Gad.GetPointer(), images.T1.GetPointer(), images.T2.GetPointer(), images.FLAIR.GetPointer() })
  {
    double dark = 0.0, bright = 0.0;
    float  lowest = 1e30f;
    for (std::size_t o = 0; o < g.Voxels(); ++o)
    {
      const float v = image->GetBufferPointer()[o];
      lowest = std::min(lowest, v);
      (g.X(o) < 20 ? dark : bright) += v;
    }
    const double half = static_cast<double>(g.Voxels()) / 2.0;
    EXPECT_GT(lowest, 0.0f);
    // About 125.3 for the dark half. Its standard error over 32000 voxels is near 65.5 /
    // sqrt(32000) = 0.37, so 2.0 leaves more than five of them; for the bright half the mean is
    // about 4096.2 and the standard error 0.56.
    EXPECT_NEAR(dark / half, 100.0 * std::sqrt(M_PI / 2.0), 2.0);
    EXPECT_NEAR(bright / half, std::sqrt(4095.0 * 4095.0 + 100.0 * 100.0), 3.0);
  }
}

TEST(SynthesizeMRImages, WithoutBackgroundEverythingOutsideTheBrainIsZero)
{
  // A brain block in the middle of a 24^3 grid; the corners lie farther from
  // it than the smoothing reaches, the centre deep inside it.
  const Grid g{ 24, 24, 24 };
  auto       inBrain = [](unsigned int x, unsigned int y, unsigned int z)
  { return x >= 8 && x < 16 && y >= 8 && y < 16 && z >= 8 && z < 16; };
  FloatImageListType classes;
  FloatImageListType enhanced;
  for (unsigned int k = 0; k < 7; ++k)
  {
    const float share = k < 4 ? 0.25f : 0.0f;
    auto        map = fixtures::MakeFloat(
      g, [&](unsigned int x, unsigned int y, unsigned int z) { return inBrain(x, y, z) ? share : 0.0f; });
    classes.Append(map);
    enhanced.Append(map);
  }
  FloatImageListType anatomy;
  for (unsigned int k = 0; k < 5; ++k)
  {
    anatomy.Append(classes[k]);
  }
  vexa::MRImageSynthesisSettings settings; // default noise and degree-4 bias
  settings.DrawBackground = false;
  vexa::MRTextureSet textures = fixtures::ConstantTextures(g);
  textures.T1Background = nullptr; // not needed without background
  textures.T2Background = nullptr;

  vexa::RandomGenerator::GetInstance()->Seed(5);
  const vexa::MRImageSet images = vexa::SynthesizeMRImages(classes, enhanced, textures, anatomy, settings);
  for (const FloatImageType * image :
       { images.T1Gad.GetPointer(), images.T1.GetPointer(), images.T2.GetPointer(), images.FLAIR.GetPointer() })
  {
    const float * v = image->GetBufferPointer();
    for (std::size_t o = 0; o < g.Voxels(); ++o)
    {
      EXPECT_GE(v[o], 0.0f) << o;
    }
    for (unsigned int corner = 0; corner < 8; ++corner)
    {
      // The bits of corner select the far end along x, y and z: 5 is binary 101 and gives (23, 0,
      // 23). The nearest brain voxel is sqrt(3) * 8, about 13.9 voxels away.
      const unsigned int x = corner & 1 ? 23 : 0, y = corner & 2 ? 23 : 0, z = corner & 4 ? 23 : 0;
      EXPECT_EQ(v[g.Offset(x, y, z)], 0.0f) << corner;
      EXPECT_EQ(v[g.Offset(x == 0 ? 1 : 22, y, z)], 0.0f) << corner;
    }
    EXPECT_GT(v[g.Offset(12, 12, 12)], 500.0f);
  }
}

TEST(SynthesizeMRImages, RefusesMissingOrMisplacedInputsByName)
{
  struct Case
  {
    const char *                                                    name;
    std::function<void(vexa::MRTextureSet &, FloatImageListType &)> breakIt;
    const char *                                                    text;
  };
  const Case cases[] = {
    { "four T1 textures",
      [](vexa::MRTextureSet & t, FloatImageListType &) { t.T1.Remove(4); },
      "needs 5 T1 textures, got 4" },
    { "Gad texture off the grid",
      [](vexa::MRTextureSet & t, FloatImageListType &) {
        // Messages count from 1, so index 5 is reported as texture 6.
        t.Gad[5] = fixtures::MakeConstant(Grid{ 8, 3, 4 }, 1.0f);
      },
      "Gad texture 6 (8x3x4 voxels" },
    { "a core texture for T1 alone",
      [](vexa::MRTextureSet & t, FloatImageListType &) {
        t.T1.Append(fixtures::MakeConstant(Grid{ 8, 3, 3 }, 1.0f));
      },
      "the core textures must come for T1, T2, FLAIR and Gad together; got 6 T1, 5 T2, 5 FLAIR and 6 Gad" },
    { "core textures without their Gad copy",
      [](vexa::MRTextureSet & t, FloatImageListType &)
      {
        // Gad needs seven entries once a core texture exists, and here it still has six.
        for (auto * list : { &t.T1, &t.T2, &t.FLAIR })
        {
          list->Append(fixtures::MakeConstant(Grid{ 8, 3, 3 }, 1.0f));
        }
      },
      "got 6 T1, 6 T2, 6 FLAIR and 6 Gad textures" },
    { "no T2 background",
      [](vexa::MRTextureSet & t, FloatImageListType &) { t.T2Background = nullptr; },
      "T2 background texture is missing" },
    { "five enhanced classes",
      [](vexa::MRTextureSet &, FloatImageListType & e)
      {
        // The higher index goes first; removing 5 first would move entry 6 down and leave no index
        // 6.
        e.Remove(6);
        e.Remove(5);
      },
      "needs 6 enhanced class probabilities, got 5" },
  };
  for (const Case & tc : cases)
  {
    SCOPED_TRACE(tc.name);
    SlabClasses        slabs;
    vexa::MRTextureSet textures = fixtures::ConstantTextures(slabs.grid);
    tc.breakIt(textures, slabs.enhanced);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::string error;
    try
    {
      vexa::SynthesizeMRImages(slabs.classes, slabs.enhanced, textures, slabs.anatomy, {});
    }
    catch (const vexa::Exception & e)
    {
      error = e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Without an exception the error stays empty and the search fails, so an accepted bad input is
    // reported too.
    EXPECT_NE(error.find(tc.text), std::string::npos) << error;
  }
}

} // namespace
