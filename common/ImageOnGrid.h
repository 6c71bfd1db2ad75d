#ifndef vexa_ImageOnGrid_h
#define vexa_ImageOnGrid_h

#include <itkImageBase.h>

namespace vexa
{

// A new volume on the grid of reference (its largest region, spacing, origin
// and direction), its buffer allocated over the whole region: zero-filled when
// initialize is set, left as it comes otherwise, for volumes that are written
// in full straight away.
template<typename TImage>
typename TImage::Pointer
NewImageOnGrid(const itk::ImageBase<3> * reference, bool initialize = false)
{
  typename TImage::Pointer image = TImage::New();
  image->CopyInformation(reference);
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->Allocate(initialize);
  return image;
}

} // namespace vexa

#endif
