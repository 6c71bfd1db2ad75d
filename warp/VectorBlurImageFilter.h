#ifndef vexa_VectorBlurImageFilter_h
#define vexa_VectorBlurImageFilter_h

#include "common/ImageTypes.h"

#include <itkImageToImageFilter.h>

namespace vexa
{

// Smooths a vector image component by component with a recursive Gaussian of
// standard deviation KernelWidth (physical units), not normalised across
// scale. Used on displacement fields; each component is smoothed on its own,
// with the bits itk::SmoothingRecursiveGaussianImageFilter gives it, but all
// three in one sweep per axis over the interleaved pixels, without copying
// the components out and back.
template<typename TInputImage, typename TOutputImage>
class VectorBlurImageFilter : public itk::ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VectorBlurImageFilter);

  using Self = VectorBlurImageFilter;
  using Superclass = itk::ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  static constexpr unsigned int ImageDimension = TInputImage::ImageDimension;
  using ComponentImageType = itk::Image<float, ImageDimension>;

  itkNewMacro(Self);
  itkTypeMacro(VectorBlurImageFilter, ImageToImageFilter);

  itkSetMacro(KernelWidth, double);
  itkGetConstMacro(KernelWidth, double);

protected:
  VectorBlurImageFilter() = default;
  ~VectorBlurImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

  // Without an input, Update() does nothing.
  void
  VerifyPreconditions() ITKv5_CONST override;
  // The smoothing needs the whole input and writes the whole output.
  void
  GenerateInputRequestedRegion() override;
  void
  EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void
  GenerateData() override;

private:
  double m_KernelWidth = 1.0;
};

extern template class VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;

} // namespace vexa

#endif
