#include "kelvane/ImageIO.h"

#include "common/ImageOnGrid.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkRescaleIntensityImageFilter.h>

namespace vexa
{

namespace
{

template<typename TImage>
typename TImage::Pointer
Read(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

template<typename TImage>
void
Write(const std::string & fileName, const TImage * image)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(fileName);
  writer->UseCompressionOn();
  writer->Update();
}

} // namespace

LabelImageType::Pointer
ReadLabelImage(const std::string & fileName)
{
  return Read<LabelImageType>(fileName);
}

FloatImageType::Pointer
ReadFloatImage(const std::string & fileName)
{
  return Read<FloatImageType>(fileName);
}

DisplacementFieldType::Pointer
ReadDisplacementField(const std::string & fileName)
{
  return Read<DisplacementFieldType>(fileName);
}

UShortImageType::Pointer
ReadUShortImage(const std::string & fileName)
{
  return Read<UShortImageType>(fileName);
}

void
WriteImage(const std::string & fileName, const LabelImageType * image)
{
  Write(fileName, image);
}

void
WriteImage(const std::string & fileName, const FloatImageType * image)
{
  Write(fileName, image);
}

void
WriteImage(const std::string & fileName, const DisplacementFieldType * image)
{
  Write(fileName, image);
}

void
WriteImage(const std::string & fileName, const UShortImageType * image)
{
  Write(fileName, image);
}

void
WriteRescaledImage(const std::string & fileName, const FloatImageType * image)
{
  using RescaleType = itk::RescaleIntensityImageFilter<FloatImageType, UShortImageType>;
  auto rescale = RescaleType::New();
  rescale->SetInput(image);
  rescale->SetOutputMinimum(0);
  rescale->SetOutputMaximum(4096);
  rescale->Update();
  Write<UShortImageType>(fileName, rescale->GetOutput());
}

void
WriteProbabilityImage(const std::string & fileName, const FloatImageType * image)
{
  UShortImageType::Pointer coded = NewImageOnGrid<UShortImageType>(image);

  itk::ImageRegionConstIterator<FloatImageType> in(image, image->GetLargestPossibleRegion());
  itk::ImageRegionIterator<UShortImageType>     out(coded, coded->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    float v = in.Get() * 65535.0f;
    if (v < 0.0f)
    {
      v = 0.0f;
    }
    if (v > 65535.0f)
    {
      v = 65535.0f;
    }
    // A NaN fails both clamps; it is stored as 0 rather than as an undefined cast.
    out.Set(v == v ? static_cast<unsigned short>(v + 0.5f) : 0);
  }
  Write<UShortImageType>(fileName, coded);
}

} // namespace vexa
