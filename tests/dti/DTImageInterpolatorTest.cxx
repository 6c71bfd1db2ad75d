#include "Fixtures.h"

#include "common/Exception.h"
#include "dti/DTImageInterpolator.h"

#include <gtest/gtest.h>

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
