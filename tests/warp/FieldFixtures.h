#ifndef vexa_tests_warp_FieldFixtures_h
#define vexa_tests_warp_FieldFixtures_h

// Displacement fields built in code for the field, tensor and mass-effect tests.

#include "common/ImageTypes.h"

#include <itkImageRegionIteratorWithIndex.h>

#include <functional>

namespace vexa_test
{

// A displacement field on the grid of `grid` whose vector at physical point p is f(p).
inline vexa::DisplacementFieldType::Pointer
MakeField(const itk::ImageBase<3> * grid, const std::function<itk::Vector<float, 3>(const itk::Point<double, 3> &)> & f)
{
  auto field = vexa::DisplacementFieldType::New();
  field->CopyInformation(grid);
  field->SetRegions(grid->GetLargestPossibleRegion());
  field->Allocate();
  itk::ImageRegionIteratorWithIndex<vexa::DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    itk::Point<double, 3> p;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    it.Set(f(p));
  }
  return field;
}

} // namespace vexa_test

#endif
