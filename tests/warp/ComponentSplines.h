/*
 * Splits a displacement field into three scalar images and gives each its own ITK B-spline
 * interpolator, so that a caller evaluates component m through element m of the returned array.
 */
#ifndef vexa_tests_warp_ComponentSplines_h
#define vexa_tests_warp_ComponentSplines_h

// The reference for the allocation-free field spline: one ITK B-spline
// interpolator per component of a displacement field.

#include "common/ImageTypes.h"

#include <itkBSplineInterpolateImageFunction.h>
#include <itkVectorIndexSelectionCastImageFilter.h>

#include <array>

namespace vexa_test
{

using ComponentSplineType = itk::BSplineInterpolateImageFunction<vexa::FloatImageType, double, double>;

inline std::array<ComponentSplineType::Pointer, 3>
ComponentSplines(const vexa::DisplacementFieldType * field, unsigned int order)
{
  using SelectType = itk::VectorIndexSelectionCastImageFilter<vexa::DisplacementFieldType, vexa::FloatImageType>;
  std::array<ComponentSplineType::Pointer, 3> splines;
  for (unsigned int m = 0; m < 3; ++m)
  {
    auto select = SelectType::New();
    select->SetInput(field);
    select->SetIndex(m);
    select->Update();
    splines[m] = ComponentSplineType::New();
    // The order goes in before the image: ITK computes the coefficients inside SetInputImage, so
    // an order set afterwards would not match them.
    splines[m]->SetSplineOrder(order);
    splines[m]->SetInputImage(select->GetOutput());
  }
  return splines;
}

} // namespace vexa_test

#endif
