#ifndef vexa_ConnectedComponentsFilter_h
#define vexa_ConnectedComponentsFilter_h

#include "common/ImageTypes.h"

#include <itkImageToImageFilter.h>

namespace vexa
{

// Labels the 26-connected non-zero regions of an image by size: the largest
// region gets label 1, the next largest 2, and so on; regions of equal size are
// ordered by a fixed heap order, the same on every run. Background is 0.
//
// Labels are worked out in 32 bits, so any number of regions is told apart.
// Only the 254 largest can be written (label 254 is the highest); smaller
// regions beyond them are written as background rather than joined to others.
template<typename TInputImage, typename TOutputImage>
class ConnectedComponentsFilter : public itk::ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ConnectedComponentsFilter);

  using Self = ConnectedComponentsFilter;
  using Superclass = itk::ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using OutputPixelType = typename TOutputImage::PixelType;

  itkNewMacro(Self);
  itkTypeMacro(ConnectedComponentsFilter, ImageToImageFilter);

  static constexpr unsigned int ImageDimension = TInputImage::ImageDimension;
  static_assert(ImageDimension == 3, "the neighbourhood is three-dimensional");

  // The highest label written.
  static constexpr unsigned int MaximumLabel = 254;

protected:
  ConnectedComponentsFilter() = default;
  ~ConnectedComponentsFilter() override = default;

  // Labelling is global: it needs the whole input and writes the whole output.
  void
  GenerateInputRequestedRegion() override;
  void
  EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void
  GenerateData() override;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;
};

extern template class ConnectedComponentsFilter<LabelImageType, LabelImageType>;

} // namespace vexa

#endif
