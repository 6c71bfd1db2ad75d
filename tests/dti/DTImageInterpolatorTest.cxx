#include "Fixtures.h"

#include "common/Exception.h"
#include "dti/DTImageInterpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{

using vexa::DiffusionTensor;
using vexa::DTImageInterpolator;
using vexa::TensorImageType;
using vexa_test::MakeTensors;

// Voxel (i, j, k) of a 3x3x3 volume with spacing 2 holds Dxx = 1 + i + 3j + 9k,
// Dxy = 0.1·i and Dzz = 2: linear in the index, so inside the volume the
// trilinear value at continuous index (a, b, c) is 1 + a + 3b + 9c.
TensorImageType::Pointer
LinearVolume()
{
  auto image = MakeTensors(
    3,
    3,
    3,
    [](const TensorImageType::IndexType & i)
    {
      DiffusionTensor t = vexa_test::Diagonal(1.0f + static_cast<float>(i[0]) + 3.0f * static_cast<float>(i[1]) +
                                                9.0f * static_cast<float>(i[2]),
                                              1.0f,
                                              2.0f);
      t.SetElement(1, 0.1f * static_cast<float>(i[0]));
      return t;
    },
    2.0);
  TensorImageType::PointType origin;
  origin[0] = 10.0;
  origin[1] = -4.0;
  origin[2] = 0.0;
  image->SetOrigin(origin);
  return image;
}

struct SampleCase
{
  const char * name;
  double       index[3]; // continuous index of the sample point
  float        dxx;
  float        dzz;
};

TEST(DTImageInterpolator, TrilinearWeightsFadeBeyondTheBorder)
{
  const auto       image = LinearVolume();
  const SampleCase cases[] = {
    { "voxel centre", { 1.0, 2.0, 1.0 }, 17.0f, 2.0f },
    { "cell interior", { 0.5, 0.25, 1.5 }, 15.75f, 2.0f },
    // Half a voxel past the last x: only the four corners at i = 2 count,
    // with weight ½ in x.
    { "past the last x", { 2.5, 0.5, 0.5 }, 0.5f * (3.0f + 1.5f + 4.5f), 1.0f },
    // Half a voxel before the first z: only the corners at k = 0, weight ½.
    { "before the first z", { 1.0, 1.0, -0.5 }, 0.5f * 5.0f, 1.0f },
    { "outside", { -3.0, 1.0, 1.0 }, 0.0f, 0.0f },
  };
  DTImageInterpolator interpolator;
  interpolator.SetInputImage(image);
  for (const SampleCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    double point[3];
    for (unsigned int a = 0; a < 3; ++a)
    {
      point[a] = image->GetOrigin()[a] + 2.0 * c.index[a];
    }
    const DiffusionTensor t = interpolator.Evaluate(point);
    EXPECT_FLOAT_EQ(t.GetElement(0), c.dxx);
    EXPECT_FLOAT_EQ(t.GetElement(5), c.dzz);
    EXPECT_EQ(t.GetElement(2), 0.0f);
  }
  // At a voxel centre the voxel's own tensor comes back exactly.
  TensorImageType::PointType centre;
  image->TransformIndexToPhysicalPoint(TensorImageType::IndexType{ { 2, 1, 0 } }, centre);
  const DiffusionTensor exact = interpolator.Evaluate(centre);
  const DiffusionTensor voxel = image->GetPixel({ { 2, 1, 0 } });
  for (unsigned int e = 0; e < 6; ++e)
  {
    EXPECT_EQ(exact.GetElement(e), voxel.GetElement(e)) << e;
  }
  const double nan[3] = { std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0 };
  EXPECT_EQ(interpolator.Evaluate(nan).GetElement(0), 0.0f);
}

// On a grid turned by 90° about z the corners still lie along the grid axes.
TEST(DTImageInterpolator, FollowsTheGridDirection)
{
  auto                           image = LinearVolume();
  TensorImageType::DirectionType direction;
  direction.Fill(0.0);
  direction(0, 1) = -1.0;
  direction(1, 0) = 1.0;
  direction(2, 2) = 1.0;
  image->SetDirection(direction);
  DTImageInterpolator interpolator;
  interpolator.SetInputImage(image);
  // Continuous index (0.5, 1.5, 1) lies at o + D·(2·index).
  const double point[3] = { 10.0 - 3.0, -4.0 + 1.0, 2.0 };
  EXPECT_FLOAT_EQ(interpolator.Evaluate(point).GetElement(0), 1.0f + 0.5f + 4.5f + 9.0f);
  EXPECT_FLOAT_EQ(interpolator.Evaluate(point).GetElement(1), 0.05f);
}

// The weights divided by the voxel volume, written out per corner: the
// sampler must give these bits on every spacing, volumes that are powers of
// two or not, over the whole volume and the half voxel around it.
TEST(DTImageInterpolator, MatchesTheWrittenWeightsOnEverySpacing)
{
  struct Case
  {
    const char * name;
    double       spacing[3];
  };
  const Case cases[] = {
    { "unit", { 1.0, 1.0, 1.0 } },       { "volume 8", { 2.0, 2.0, 2.0 } }, { "volume 1, uneven", { 0.5, 1.0, 2.0 } },
    { "volume 1/8", { 0.5, 0.5, 0.5 } }, { "uneven", { 0.7, 1.1, 1.3 } },   { "fine", { 0.3, 0.3, 0.9 } },
  };
  std::uint32_t state = 99u;
  auto          uniform = [&state]
  {
    state = state * 1664525u + 1013904223u;
    return double((state >> 8) % 100000) / 100000.0;
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto                         image = MakeTensors(5,
                             4,
                             3,
                             [&](const TensorImageType::IndexType &)
                             {
                               DiffusionTensor t;
                               for (unsigned int e = 0; e < 6; ++e)
                               {
                                 t.SetElement(e, static_cast<float>(uniform() * 3.0 - 1.0));
                               }
                               return t;
                             });
    TensorImageType::SpacingType spacing;
    TensorImageType::PointType   origin;
    for (unsigned int a = 0; a < 3; ++a)
    {
      spacing[a] = c.spacing[a];
      origin[a] = 0.37 * static_cast<double>(a + 1);
    }
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    DTImageInterpolator interpolator;
    interpolator.SetInputImage(image);
    const double volume = c.spacing[0] * c.spacing[1] * c.spacing[2];
    for (int n = 0; n < 400; ++n)
    {
      double point[3], index[3];
      for (unsigned int a = 0; a < 3; ++a)
      {
        index[a] = uniform() * (static_cast<double>(image->GetLargestPossibleRegion().GetSize(a)) + 1.0) - 1.0;
        point[a] = origin[a] + index[a] * c.spacing[a];
      }
      const auto cindex = image->TransformPhysicalPointToContinuousIndex<double>(TensorImageType::PointType(point));
      float      expected[6] = { 0, 0, 0, 0, 0, 0 };
      long       lower[3];
      bool       inside = true;
      for (unsigned int a = 0; a < 3; ++a)
      {
        inside =
          inside && cindex[a] >= -1.0 && cindex[a] < static_cast<double>(image->GetLargestPossibleRegion().GetSize(a));
        lower[a] = static_cast<long>(std::floor(cindex[a]));
      }
      for (unsigned int corner = 0; inside && corner < 8; ++corner)
      {
        TensorImageType::IndexType at;
        float                      weight = 1.0f;
        for (unsigned int a = 0; a < 3; ++a)
        {
          const unsigned int upper = a == 0 ? (corner >> 2) & 1u : (a == 1 ? (corner >> 1) & 1u : corner & 1u);
          at[a] = lower[a] + static_cast<long>(upper);
          const double x0 = origin[a] + static_cast<double>(lower[a]) * c.spacing[a];
          const double x1 = origin[a] + static_cast<double>(lower[a] + 1) * c.spacing[a];
          weight *= upper ? static_cast<float>(point[a] - x0) : static_cast<float>(x1 - point[a]);
        }
        if (!image->GetLargestPossibleRegion().IsInside(at))
        {
          continue;
        }
        const float w = static_cast<float>(static_cast<double>(weight) / volume);
        for (unsigned int e = 0; e < 6; ++e)
        {
          expected[e] += w * image->GetPixel(at).GetElement(e);
        }
      }
      const DiffusionTensor t = interpolator.Evaluate(point);
      for (unsigned int e = 0; e < 6; ++e)
      {
        ASSERT_EQ(t.GetElement(e), expected[e]) << "sample " << n << ", element " << e;
      }
    }
  }
}

TEST(DTImageInterpolator, NeedsAVolume)
{
  DTImageInterpolator interpolator;
  const double        point[3] = { 0.0, 0.0, 0.0 };
  try
  {
    interpolator.Evaluate(point);
    ADD_FAILURE() << "no error";
  }
  catch (const vexa::Exception & e)
  {
    EXPECT_NE(std::string(e.what()).find("\nNo input image defined"), std::string::npos) << e.what();
  }
}

} // namespace
