#include "masseffect/DistanceMapSpline.h"

#include <itkBSplineInterpolateImageFunction.h>
#include <itkImageRegionIterator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{

using vexa::FloatImageType;

// The spline's coefficients are made outside ITK's interpolant but read by
// it: values, gradients and the buffer test at random points must be ITK's
// to the bit, on a rotated grid whose region does not start at 0.
TEST(DistanceMapSpline, EvaluatesAsITKsCubicInterpolantForAnyThreadCount)
{
  auto                      map = FloatImageType::New();
  FloatImageType::SizeType  size = { { 9, 21, 6 } };
  FloatImageType::IndexType start = { { -3, 2, 1 } };
  map->SetRegions(FloatImageType::RegionType(start, size));
  FloatImageType::SpacingType spacing;
  spacing[0] = 0.8;
  spacing[1] = 1.1;
  spacing[2] = 1.7;
  map->SetSpacing(spacing);
  FloatImageType::DirectionType direction;
  direction.SetIdentity();
  direction[0][0] = direction[1][1] = std::cos(0.4);
  direction[0][1] = -std::sin(0.4);
  direction[1][0] = std::sin(0.4);
  map->SetDirection(direction);
  map->Allocate();
  std::mt19937                          random(7);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (itk::ImageRegionIterator<FloatImageType> it(map, map->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(value(random));
  }

  using SplineType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;
  auto itk = SplineType::New();
  itk->SetSplineOrder(3);
  itk->SetInputImage(map);

  // Continuous indices from a voxel before the buffer to its end, so that
  // most points lie inside and some just outside.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (unsigned int threads : { 1u, 3u })
  {
    const vexa::DistanceMapSpline spline(map, threads);
    unsigned int                  inside = 0;
    for (unsigned int k = 0; k < 200; ++k)
    {
      itk::ContinuousIndex<double, 3> at;
      for (unsigned int a = 0; a < 3; ++a)
      {
        at[a] = static_cast<double>(start[a]) - 1.0 + unit(random) * static_cast<double>(size[a] + 1);
      }
      itk::Point<double, 3> p;
      map->TransformContinuousIndexToPhysicalPoint(at, p);
      const double x[3] = { p[0], p[1], p[2] };
      SCOPED_TRACE(testing::Message() << threads << " threads, point " << p);
      ASSERT_EQ(spline.IsInside(x), itk->IsInsideBuffer(p));
      double gradient[3];
      ASSERT_EQ(spline.EvaluateGradient(x, gradient), itk->IsInsideBuffer(p));
      if (!itk->IsInsideBuffer(p))
      {
        continue;
      }
      ++inside;
      EXPECT_EQ(spline.Evaluate(x), itk->Evaluate(p));
      itk::ContinuousIndex<double, 3> index;
      map->TransformPhysicalPointToContinuousIndex(p, index);
      const SplineType::CovariantVectorType expected = itk->EvaluateDerivativeAtContinuousIndex(index);
      for (unsigned int a = 0; a < 3; ++a)
      {
        EXPECT_EQ(gradient[a], expected[a]);
      }
    }
    EXPECT_GT(inside, 100u);
  }
}

} // namespace
