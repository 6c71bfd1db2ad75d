#ifndef vexa_ImageOnGrid_h
#define vexa_ImageOnGrid_h

#include <itkImageBase.h>

#include <algorithm>
#include <cstddef>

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

// A copy of image's pixels and header entries on its grid, for a reader that
// must keep them while the original changes.
template<typename TImage>
typename TImage::Pointer
CopyImagePixels(const TImage * image)
{
  typename TImage::Pointer copy = NewImageOnGrid<TImage>(image);
  copy->SetMetaDataDictionary(image->GetMetaDataDictionary());
  const std::size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  std::copy(image->GetBufferPointer(), image->GetBufferPointer() + count, copy->GetBufferPointer());
  return copy;
}

// A second image object on the same pixel buffer, with the same grid and
// header entries: for a reader of the pixels that must not share the
// object's pipeline state (a writer sets regions on its input), or for a
// list that needs an image of its own with the same pixels. Neither may
// change the pixels while the other is in use.
template<typename TImage>
typename TImage::Pointer
ShareImagePixels(const TImage * image)
{
  typename TImage::Pointer view = TImage::New();
  view->CopyInformation(image);
  view->SetMetaDataDictionary(image->GetMetaDataDictionary());
  view->SetRegions(image->GetLargestPossibleRegion());
  view->SetPixelContainer(const_cast<typename TImage::PixelContainer *>(image->GetPixelContainer()));
  return view;
}

} // namespace vexa

#endif
