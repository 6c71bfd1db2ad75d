/*
 * Builds tensor images from a function of the voxel index, runs a tensor warp filter on them and
 * compares or reports what comes out. MakeTensors lets SetGrid size and allocate the image before
 * it writes the voxels. WarpTensors takes such an image with one or two displacement fields and
 * returns an output that no longer depends on its filter.
 */
#ifndef vexa_tests_dti_Fixtures_h
#define vexa_tests_dti_Fixtures_h

// Small volumes built in code for the tensor tests.

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"
#include "warp/FieldFixtures.h"

#include <itkImageRegionIteratorWithIndex.h>
#include <itkMacro.h>

#include <cstring>
#include <functional>
#include <string>

namespace vexa_test
{

using vexa::DiffusionTensor;
using vexa::DisplacementFieldType;
using vexa::TensorImageType;

// Places 0, 3 and 5 are the diagonal of a symmetric 3x3 matrix whose upper triangle is stored row
// by row; the other three keep their default values.
inline DiffusionTensor
Diagonal(float a, float b, float c)
{
  DiffusionTensor t;
  t.SetElement(0, a);
  t.SetElement(3, b);
  t.SetElement(5, c);
  return t;
}

// The regions must be set before Allocate, which sizes the buffer from them. Allocate does not
// initialise the pixels, so the caller has to write them before reading any.
template<typename TImage>
void
SetGrid(TImage * image, unsigned int nx, unsigned int ny, unsigned int nz, double spacing = 1.0, double originX = 0.0)
{
  typename TImage::RegionType region;
  region.SetSize(0, nx);
  region.SetSize(1, ny);
  region.SetSize(2, nz);
  image->SetRegions(region);
  typename TImage::SpacingType s;
  s.Fill(spacing);
  image->SetSpacing(s);
  typename TImage::PointType o;
  o.Fill(0.0);
  o[0] = originX;
  image->SetOrigin(o);
  image->Allocate();
}

// A tensor volume whose voxel at index n holds f(n).
inline TensorImageType::Pointer
MakeTensors(unsigned int                                                               nx,
            unsigned int                                                               ny,
            unsigned int                                                               nz,
            const std::function<DiffusionTensor(const TensorImageType::IndexType &)> & f,
            double                                                                     spacing = 1.0)
{
  auto image = TensorImageType::New();
  SetGrid(image.GetPointer(), nx, ny, nz, spacing);
  itk::ImageRegionIteratorWithIndex<TensorImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(f(it.GetIndex()));
  }
  return image;
}

inline itk::Vector<float, 3>
Vec(double x, double y, double z)
{
  itk::Vector<float, 3> v;
  v[0] = static_cast<float>(x);
  v[1] = static_cast<float>(y);
  v[2] = static_cast<float>(z);
  return v;
}

// The output of a tensor warp filter of type TFilter on input through u and,
// when given, v; workUnits 0 keeps the filter's default split.
template<typename TFilter>
TensorImageType::Pointer
WarpTensors(const TensorImageType * input,
            DisplacementFieldType * u,
            DisplacementFieldType * v,
            unsigned int            workUnits = 0)
{
  auto filter = TFilter::New();
  filter->SetInput(input);
  filter->SetDeformationField(u);
  if (v)
  {
    filter->SetInverseDeformationField(v);
  }
  if (workUnits)
  {
    filter->SetNumberOfWorkUnits(workUnits);
  }
  filter->Update();
  TensorImageType::Pointer out = filter->GetOutput();
  // The filter is destroyed on return; detached, the image cannot trigger another run of it.
  out->DisconnectPipeline();
  return out;
}

// The description of the itk::ExceptionObject that action raises.
inline std::string
ErrorText(const std::function<void()> & action)
{
  try
  {
    action();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  // A plain text, so a comparison with an expected description fails visibly. Exceptions of other
  // types pass through to the caller.
  return "no error";
}

// Compares bits, not values: 0 and -0 differ, while NaNs with equal bits match. Only the pixel
// counts are checked, not shape, spacing or origin.
template<typename TImage>
bool
SameBytes(const TImage * a, const TImage * b)
{
  const auto count = a->GetBufferedRegion().GetNumberOfPixels();
  return count == b->GetBufferedRegion().GetNumberOfPixels() &&
         std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), count * sizeof(typename TImage::PixelType)) == 0;
}

} // namespace vexa_test

#endif
