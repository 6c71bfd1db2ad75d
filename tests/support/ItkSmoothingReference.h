// The smoothings as ITK's own filters make them, the reference for the
// replacements' tests and benchmarks.
#ifndef kelvane_tests_ItkSmoothingReference_h
#define kelvane_tests_ItkSmoothingReference_h

#include "common/ImageTypes.h"

#include <itkDiscreteGaussianImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>

#include <random>
#include <vector>

namespace vexa_test
{

// The discrete Gaussian with the filter's defaults but the variance.
template<typename TImage>
vexa::FloatImageType::Pointer
ItkDiscreteGaussian(const TImage * image, double variance)
{
  auto smooth = itk::DiscreteGaussianImageFilter<TImage, vexa::FloatImageType>::New();
  smooth->SetInput(image);
  smooth->SetVariance(variance);
  smooth->Update();
  return smooth->GetOutput();
}

// Every component of the field copied out and smoothed on its own by ITK's
// recursive Gaussian of standard deviation width, not normalised across scale.
inline std::vector<vexa::FloatImageType::Pointer>
ItkComponentBlur(const vexa::DisplacementFieldType * field, double width)
{
  const std::size_t                          count = field->GetLargestPossibleRegion().GetNumberOfPixels();
  std::vector<vexa::FloatImageType::Pointer> smoothed;
  for (unsigned int c = 0; c < 3; ++c)
  {
    auto component = vexa::FloatImageType::New();
    component->CopyInformation(field);
    component->SetRegions(field->GetLargestPossibleRegion());
    component->Allocate();
    for (std::size_t i = 0; i < count; ++i)
    {
      component->GetBufferPointer()[i] = field->GetBufferPointer()[i][c];
    }
    auto smoother = itk::SmoothingRecursiveGaussianImageFilter<vexa::FloatImageType, vexa::FloatImageType>::New();
    smoother->SetInput(component);
    smoother->SetSigma(width);
    smoother->SetNormalizeAcrossScale(false);
    smoother->Update();
    smoothed.push_back(smoother->GetOutput());
  }
  return smoothed;
}

// A voxel value for comparing sums bit for bit: signed zeros now and then,
// otherwise magnitudes over six decades of either sign, where the order of
// the additions shows.
inline float
SmoothingSample(std::mt19937 & random)
{
  const unsigned int pick = random() % 8;
  if (pick < 2)
  {
    return pick == 0 ? -0.0f : 0.0f;
  }
  return std::uniform_real_distribution<float>(-1.0f, 1.0f)(random) * static_cast<float>(1 << (random() % 20));
}

} // namespace vexa_test

#endif
