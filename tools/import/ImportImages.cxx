/*
 * Turns scan files into float volumes and brings volumes onto a common grid. Both readers first
 * look at the header through InspectFile, which settles whether the pixels are loaded as a 3-D, a
 * 4-D or a six-component image, so a file with the wrong number of values is turned down before
 * its voxels are read. PreferSform then replaces the geometry chosen by the reader when the
 * metadata holds a usable affine. That has to happen before OntoGrid, which compares and resamples
 * by physical position.
 */
#include "tools/import/ImportImages.h"

#include "common/GridCheck.h"
#include "common/ImageOnGrid.h"
#include "phantom/PhantomIO.h"

#include <itkExtractImageFilter.h>
#include <itkImageFileReader.h>
#include <itkImageIOFactory.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMetaDataObject.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>
#include <itkVectorImage.h>

#include <cmath>
#include <sstream>

#include <stdexcept>

namespace vexa
{

namespace
{

[[noreturn]] void
Refuse(const std::string & fileName, const std::string & reason)
{
  throw std::runtime_error(fileName + ": " + reason);
}

struct FileShape
{
  unsigned int dimensions = 0;
  unsigned int components = 0;
  // Size along the fourth axis; 1 for a 3-D file.
  std::size_t volumes = 1;
};

FileShape
InspectFile(const std::string & fileName)
{
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  if (io.IsNull())
  {
    Refuse(fileName, "unreadable (missing, or not an image format this program reads)");
  }
  io->SetFileName(fileName);
  try
  {
    io->ReadImageInformation();
  }
  catch (const itk::ExceptionObject & e)
  {
    Refuse(fileName, "unreadable: " + OneLine(e.GetDescription()));
  }
  FileShape shape;
  shape.dimensions = io->GetNumberOfDimensions();
  shape.components = io->GetNumberOfComponents();
  // A 4-D file with 6 entries on its last axis gives 6 volumes, and a fifth axis would multiply in
  // as well. With three axes or fewer the loop does not run and volumes stays 1.
  for (unsigned int d = 3; d < shape.dimensions; ++d)
  {
    shape.volumes *= io->GetDimensions(d);
  }
  if (shape.dimensions < 3)
  {
    Refuse(fileName, "not a 3-D image (it has " + std::to_string(shape.dimensions) + " dimensions)");
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    if (io->GetDimensions(d) < 2)
    {
      Refuse(fileName, "not a 3-D image (size 1 along axis " + std::to_string(d) + ")");
    }
  }
  return shape;
}

// NIfTI files carry two transforms; where both are set and disagree, as in
// atlases whose quaternion form was left inconsistent, the affine "sform"
// is the one the neuroimaging tools write and read, so it wins.
void
PreferSform(const itk::MetaDataDictionary & dictionary, FloatImageType * image)
{
  std::string code;
  // Code 0 means that no sform is set. A file without the key, such as one of another format, also
  // keeps the geometry its reader gave it.
  if (!itk::ExposeMetaData<std::string>(dictionary, "sform_code", code) || code.empty() || code == "0")
  {
    return;
  }
  double       rows[3][4];
  const char * keys[3] = { "srow_x", "srow_y", "srow_z" };
  for (int r = 0; r < 3; ++r)
  {
    std::string text;
    if (!itk::ExposeMetaData<std::string>(dictionary, keys[r], text))
    {
      return;
    }
    std::istringstream in(text);
    for (int c = 0; c < 4; ++c)
    {
      if (!(in >> rows[r][c]))
      {
        return;
      }
    }
  }
  // NIfTI's frame is RAS, ITK's LPS: the first two rows change sign.
  const double                  sign[3] = { -1.0, -1.0, 1.0 };
  FloatImageType::DirectionType direction;
  FloatImageType::PointType     origin;
  for (int c = 0; c < 3; ++c)
  {
    const double length = std::sqrt(rows[0][c] * rows[0][c] + rows[1][c] * rows[1][c] + rows[2][c] * rows[2][c]);
    // Column c is the step of one voxel along axis c, so its length must agree with the spacing,
    // which is not changed here. At spacing 2, a difference above about 0.002 drops the sform. The
    // image is still untouched at that point, because direction and origin are set after all
    // columns have passed.
    if (std::abs(length - image->GetSpacing()[c]) > 1e-3 * std::max(1.0, length))
    {
      return;
    }
    for (int r = 0; r < 3; ++r)
    {
      // A first column of (-2, 0, 0) at spacing 2 becomes the direction (1, 0, 0): divided by its
      // length, with the sign of x flipped. An offset of 90 in srow_x likewise becomes an origin
      // of -90.
      direction(r, c) = sign[r] * rows[r][c] / length;
    }
  }
  for (int r = 0; r < 3; ++r)
  {
    origin[r] = sign[r] * rows[r][3];
  }
  image->SetDirection(direction);
  image->SetOrigin(origin);
}

template<typename TImage>
typename TImage::Pointer
ReadAs(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    Refuse(fileName, "unreadable: " + OneLine(e.GetDescription()));
  }
  // The smart pointer made from this return value keeps the image alive once the reader is gone.
  return reader->GetOutput();
}

// Volume v of a 4-D image as a 3-D image with the first three axes' geometry.
FloatImageType::Pointer
VolumeOf(itk::Image<float, 4> * image, unsigned int v)
{
  using ExtractType = itk::ExtractImageFilter<itk::Image<float, 4>, FloatImageType>;
  auto                             extract = ExtractType::New();
  itk::Image<float, 4>::RegionType region = image->GetLargestPossibleRegion();
  // Size 0 tells ExtractImageFilter to drop this axis; the index picks the volume that remains.
  region.SetSize(3, 0);
  region.SetIndex(3, v);
  extract->SetInput(image);
  extract->SetExtractionRegion(region);
  // ITK needs to be told how to reduce the 4x4 direction matrix; the submatrix keeps the
  // orientation of the first three axes.
  extract->SetDirectionCollapseToSubmatrix();
  extract->Update();
  return extract->GetOutput();
}

} // namespace

FloatImageType::Pointer
ReadScalarVolume(const std::string & fileName)
{
  const FileShape shape = InspectFile(fileName);
  if (shape.components != 1 || shape.volumes != 1)
  {
    Refuse(fileName,
           "not a 3-D scalar image (it holds " + std::to_string(shape.volumes * shape.components) +
             " values per voxel)");
  }
  FloatImageType::Pointer image;
  if (shape.dimensions == 3)
  {
    image = ReadAs<FloatImageType>(fileName);
    PreferSform(image->GetMetaDataDictionary(), image);
  }
  else
  {
    auto volumes = ReadAs<itk::Image<float, 4>>(fileName);
    image = VolumeOf(volumes, 0);
    PreferSform(volumes->GetMetaDataDictionary(), image);
  }
  return image;
}

std::array<FloatImageType::Pointer, 6>
ReadTensorVolumes(const std::string & fileName, const std::string & order)
{
  // Where each element of xx, xy, xz, yy, yz, zz lies in the file.
  static const unsigned int fsl[6] = { 0, 1, 2, 3, 4, 5 };
  // Indexed by result element: xy comes second in the result but fourth in the file, hence
  // mrtrix[1] = 3.
  static const unsigned int mrtrix[6] = { 0, 3, 4, 1, 5, 2 };
  const unsigned int *      position = nullptr;
  if (order == "fsl")
  {
    position = fsl;
  }
  else if (order == "mrtrix")
  {
    position = mrtrix;
  }
  else
  {
    throw std::invalid_argument("option --dti-order: \"" + order + "\" is neither fsl nor mrtrix");
  }
  const FileShape   shape = InspectFile(fileName);
  const std::size_t values = shape.volumes * shape.components;
  if (values != 6 || shape.dimensions > 4)
  {
    Refuse(fileName, "not a tensor image: " + std::to_string(values) + " components per voxel, where 6 are needed");
  }
  std::array<FloatImageType::Pointer, 6> elements;
  if (shape.components == 6)
  {
    using VectorType = itk::VectorImage<float, 3>;
    VectorType::Pointer image = ReadAs<VectorType>(fileName);
    for (unsigned int e = 0; e < 6; ++e)
    {
      elements[e] = NewImageOnGrid<FloatImageType>(image);
      PreferSform(image->GetMetaDataDictionary(), elements[e]);
      const std::size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
      const float *     in = image->GetBufferPointer();
      float *           out = elements[e]->GetBufferPointer();
      for (std::size_t i = 0; i < n; ++i)
      {
        // The components lie interleaved, six floats per voxel: in mrtrix order, xy of voxel 10 is
        // in[63].
        out[i] = in[6 * i + position[e]];
      }
    }
    return elements;
  }
  auto image = ReadAs<itk::Image<float, 4>>(fileName);
  for (unsigned int e = 0; e < 6; ++e)
  {
    elements[e] = VolumeOf(image, position[e]);
    PreferSform(image->GetMetaDataDictionary(), elements[e]);
  }
  return elements;
}

FloatImageType::Pointer
OntoGrid(const FloatImageType * image, const itk::ImageBase<3> * reference, bool nearest)
{
  if (SameGrid(image, reference))
  {
    // No copy is made: the result is the caller's own image, so writing to it changes the input
    // too.
    return const_cast<FloatImageType *>(image);
  }
  using ResampleType = itk::ResampleImageFilter<FloatImageType, FloatImageType, double>;
  auto resample = ResampleType::New();
  resample->SetInput(image);
  resample->SetSize(reference->GetLargestPossibleRegion().GetSize());
  // The origin is the position of index 0, so without the start index the output would be shifted
  // for a reference that starts elsewhere.
  resample->SetOutputStartIndex(reference->GetLargestPossibleRegion().GetIndex());
  resample->SetOutputSpacing(reference->GetSpacing());
  resample->SetOutputOrigin(reference->GetOrigin());
  resample->SetOutputDirection(reference->GetDirection());
  resample->SetDefaultPixelValue(0.0f);
  if (nearest)
  {
    // Linear weights would invent labels: halfway between 2 and 4 they give 3.
    resample->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<FloatImageType, double>::New());
  }
  else
  {
    resample->SetInterpolator(itk::LinearInterpolateImageFunction<FloatImageType, double>::New());
  }
  resample->Update();
  return resample->GetOutput();
}

} // namespace vexa
