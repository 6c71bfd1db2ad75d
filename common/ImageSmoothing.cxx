#include "common/ImageSmoothing.h"

#include <itkDiscreteGaussianImageFilter.h>

namespace vexa
{

namespace
{

template<typename TInput>
FloatImageType::Pointer
Smooth(const TInput * image, double variance)
{
  using SmoothType = itk::DiscreteGaussianImageFilter<TInput, FloatImageType>;
  auto smooth = SmoothType::New();
  smooth->SetInput(image);
  smooth->SetVariance(variance);
  smooth->Update();
  FloatImageType::Pointer result = smooth->GetOutput();
  result->DisconnectPipeline();
  return result;
}

} // namespace

FloatImageType::Pointer
SmoothImage(const FloatImageType * image, double variance)
{
  return Smooth(image, variance);
}

FloatImageType::Pointer
SmoothImage(const LabelImageType * image, double variance)
{
  return Smooth(image, variance);
}

} // namespace vexa
