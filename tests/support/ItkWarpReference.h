// The warps as ITK's own filters make them, the reference for the field
// samplers' tests and benchmarks. Threads 0 leaves ITK its default.
#ifndef kelvane_tests_ItkWarpReference_h
#define kelvane_tests_ItkWarpReference_h

#include "common/ImageTypes.h"

#include <itkWarpImageFilter.h>
#include <itkWarpVectorImageFilter.h>

namespace vexa_test
{

// A vector image warped backward through displacement, padding beyond it.
inline vexa::DisplacementFieldType::Pointer
ItkWarp(const vexa::DisplacementFieldType * input,
        const vexa::DisplacementFieldType * displacement,
        float                               padding,
        unsigned int                        threads = 0)
{
  using FieldType = vexa::DisplacementFieldType;
  auto warp = itk::WarpVectorImageFilter<FieldType, FieldType, FieldType>::New();
  warp->SetInput(input);
  warp->SetDisplacementField(displacement);
  FieldType::PixelType edge;
  edge.Fill(padding);
  warp->SetEdgePaddingValue(edge);
  warp->SetOutputSpacing(input->GetSpacing());
  warp->SetOutputOrigin(input->GetOrigin());
  warp->SetOutputDirection(input->GetDirection());
  if (threads > 0)
  {
    warp->SetNumberOfWorkUnits(threads);
  }
  warp->Update();
  return warp->GetOutput();
}

// A scalar image warped backward through field with TInterpolator, 0 beyond it.
template<typename TImage, typename TInterpolator>
typename TImage::Pointer
ItkScalarWarp(const TImage * image, const vexa::DisplacementFieldType * field, unsigned int threads = 0)
{
  auto warp = itk::WarpImageFilter<TImage, TImage, vexa::DisplacementFieldType>::New();
  warp->SetInput(image);
  warp->SetDisplacementField(field);
  warp->SetInterpolator(TInterpolator::New());
  warp->SetEdgePaddingValue(0);
  warp->SetOutputSpacing(image->GetSpacing());
  warp->SetOutputOrigin(image->GetOrigin());
  warp->SetOutputDirection(image->GetDirection());
  if (threads > 0)
  {
    warp->SetNumberOfWorkUnits(threads);
  }
  warp->Update();
  return warp->GetOutput();
}

} // namespace vexa_test

#endif
