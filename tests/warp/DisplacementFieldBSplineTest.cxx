/*
 * Checks vexa::DisplacementFieldBSpline against three scalar ITK interpolators built from the same
 * random field. Both sides are initialised first and then asked for values and derivatives at 400
 * shared continuous indices. Comparisons are exact on doubles, so merely reordering floating-point
 * operations in the spline can fail the test.
 */
#include "warp/DisplacementFieldBSpline.h"
#include "common/ImageTypes.h"
#include "warp/ComponentSplines.h"

#include <itkImageRegionIterator.h>
#include <itkMultiThreaderBase.h>

#include <gtest/gtest.h>

#include <random>

namespace
{

using vexa::DisplacementFieldType;
using vexa::FloatImageType;

// A random field on a rotated, anisotropic grid. Along x the lines are shorter
// than the prefilter's horizon and along y longer, so both initialisations of
// the recursive filter run.
DisplacementFieldType::Pointer
RandomField()
{
  auto                            field = DisplacementFieldType::New();
  DisplacementFieldType::SizeType size = { { 7, 23, 5 } };
  field->SetRegions(DisplacementFieldType::RegionType(size));
  DisplacementFieldType::SpacingType spacing;
  spacing[0] = 0.9;
  spacing[1] = 1.2;
  spacing[2] = 2.0;
  field->SetSpacing(spacing);
  DisplacementFieldType::PointType origin;
  origin[0] = -3.0;
  origin[1] = 10.0;
  origin[2] = 0.5;
  field->SetOrigin(origin);
  DisplacementFieldType::DirectionType direction;
  // A turn of 0.3 radians about z mixes x and y, so a Jacobian left along the grid axes, without
  // the direction matrix, would not match ITK's physical derivatives.
  const double                         c = std::cos(0.3);
  const double                         s = std::sin(0.3);
  direction.SetIdentity();
  direction(0, 0) = c;
  direction(0, 1) = -s;
  direction(1, 0) = s;
  direction(1, 1) = c;
  field->SetDirection(direction);
  field->Allocate();
  // The fixed seed repeats the same field on each run, so a failing voxel can be reproduced.
  std::mt19937                          random(7u);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  for (itk::ImageRegionIterator<DisplacementFieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    DisplacementFieldType::PixelType v;
    for (unsigned int m = 0; m < 3; ++m)
    {
      v[m] = uniform(random);
    }
    it.Set(v);
  }
  return field;
}

class DisplacementFieldBSplineOrder : public ::testing::TestWithParam<unsigned int>
{
};

// The per-component ITK interpolators are the reference: values and physical
// derivatives must agree to the last bit, inside and on the border of the
// buffer, whatever the thread count used for the coefficients.
TEST_P(DisplacementFieldBSplineOrder, EqualsOneItkInterpolatorPerComponent)
{
  const unsigned int order = GetParam();
  const auto         field = RandomField();

  const auto reference = vexa_test::ComponentSplines(field, order);

  auto threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(5);
  vexa::DisplacementFieldBSpline spline;
  spline.Initialize(field, order, threader);

  std::mt19937 random(11u);
  const auto   size = field->GetLargestPossibleRegion().GetSize();
  for (int trial = 0; trial < 400; ++trial)
  {
    SCOPED_TRACE(trial);
    vexa::DisplacementFieldBSpline::ContinuousIndexType index;
    for (unsigned int a = 0; a < 3; ++a)
    {
      // Voxel centres lie on whole numbers and the buffer reaches half a voxel past them: for the
      // 7 voxels along x the range is [-0.5, 6.5).
      std::uniform_real_distribution<double> uniform(-0.5, static_cast<double>(size[a]) - 0.5);
      index[a] = uniform(random);
    }
    if (trial < 8)
    {
      // Corners of the buffer, where the mirror boundaries act.
      for (unsigned int a = 0; a < 3; ++a)
      {
        // Bit a of the trial picks the end of axis a: trial 5 (binary 101) gives x high, y low, z
        // high, or about (6.5, -0.5, 4.5). The high end stays 1e-9 short because the upper bound
        // itself is outside the buffer.
        index[a] = (trial >> a) & 1 ? static_cast<double>(size[a]) - 0.5 - 1e-9 : -0.5;
      }
    }
    ASSERT_TRUE(reference[0]->IsInsideBuffer(index));
    ASSERT_TRUE(spline.IsInsideBuffer(index));
    double value[3];
    double jacobian[3][3];
    spline.EvaluateWithJacobian(index, value, jacobian);
    double valueOnly[3];
    spline.Evaluate(index, valueOnly);
    for (unsigned int m = 0; m < 3; ++m)
    {
      const double expected = reference[m]->EvaluateAtContinuousIndex(index);
      EXPECT_EQ(value[m], expected) << "component " << m;
      EXPECT_EQ(valueOnly[m], expected) << "component " << m;
      const auto derivative = reference[m]->EvaluateDerivativeAtContinuousIndex(index);
      for (unsigned int k = 0; k < 3; ++k)
      {
        EXPECT_EQ(jacobian[m][k], derivative[k]) << "component " << m << ", axis " << k;
      }
    }
  }

  // The buffer test and the point conversion are ITK's.
  for (double x :
       { -0.5 - 1e-12, -0.5, static_cast<double>(size[0]) - 0.5 - 1e-12, static_cast<double>(size[0]) - 0.5 })
  {
    vexa::DisplacementFieldBSpline::ContinuousIndexType index;
    index.Fill(2.0);
    // With y and z held inside at 2, x alone decides. The four values are outside, inside, inside
    // and outside: -0.5 belongs to the buffer, 6.5 does not.
    index[0] = x;
    EXPECT_EQ(spline.IsInsideBuffer(index), reference[0]->IsInsideBuffer(index)) << x;
  }
  vexa::DisplacementFieldBSpline::PointType point;
  // Relative to the origin this point is (4, 2, 2.5). Undoing the rotation and dividing by the
  // spacing gives an index near (4.90, 0.61, 1.25), so origin, direction and spacing all take
  // part.
  point[0] = 1.0;
  point[1] = 12.0;
  point[2] = 3.0;
  const auto                                          converted = spline.ToContinuousIndex(point);
  vexa_test::ComponentSplineType::ContinuousIndexType expected;
  reference[0]->ConvertPointToContinuousIndex(point, expected);
  for (unsigned int a = 0; a < 3; ++a)
  {
    EXPECT_EQ(converted[a], expected[a]);
  }
}

// Order 1 needs no recursive prefilter, its coefficients being the samples themselves; orders 2
// and 3 do.
INSTANTIATE_TEST_SUITE_P(Orders, DisplacementFieldBSplineOrder, ::testing::Values(1u, 2u, 3u));

} // namespace
