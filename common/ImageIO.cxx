#include "common/ImageIO.h"

#include "common/AtomicFile.h"
#include "common/ImageOnGrid.h"
#include "common/MetaImageCheck.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkRescaleIntensityImageFilter.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace vexa
{

namespace
{

// What each image type must find in a MetaImage file: the reader would
// convert anything, so that a float volume or a foreign file read as labels
// gives labels nobody wrote.
template<typename TImage>
struct ExpectedContent
{
  static constexpr MetaImageContent value = MetaImageContent::Scalar;
};
template<>
struct ExpectedContent<LabelImageType>
{
  static constexpr MetaImageContent value = MetaImageContent::UnsignedByte;
};
template<>
struct ExpectedContent<DisplacementFieldType>
{
  static constexpr MetaImageContent value = MetaImageContent::Vector3;
};

template<typename TImage>
typename TImage::Pointer
Read(const std::string & fileName,
     MetaImageContent    content = ExpectedContent<TImage>::value,
     const FileStamp *   checked = nullptr)
{
  // MetaImage's reader only warns on standard error about data that end early
  // or do not inflate, and crashes or hangs on some damaged headers: every
  // MetaImage file is checked before it sees it.
  // A missing file is left to the reader, whose message names it.
  if (IsMetaImageFileName(fileName) && std::filesystem::exists(fileName) &&
      !(checked != nullptr && StampFile(fileName) == *checked))
  {
    try
    {
      CheckMetaImageFile(fileName, content);
    }
    catch (const std::runtime_error & e)
    {
      // Raised as the reader's own errors are.
      throw itk::ExceptionObject(__FILE__, __LINE__, e.what(), "CheckMetaImageFile");
    }
  }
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
  AtomicFile file(fileName);
  try
  {
    auto writer = itk::ImageFileWriter<TImage>::New();
    writer->SetInput(image);
    writer->SetFileName(file.TemporaryName());
    writer->UseCompressionOn();
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    file.Fail(IncompleteWriteReason(fileName, OneLine(e.GetDescription())));
  }
  const std::string incomplete =
    IsMetaImageFileName(fileName) ? DescribeIncompleteMetaImageFile(file.TemporaryName()) : std::string();
  if (!incomplete.empty())
  {
    file.Fail(IncompleteWriteReason(fileName, incomplete));
  }
  file.Commit();
}

} // namespace

LabelImageType::Pointer
ReadLabelImage(const std::string & fileName)
{
  return Read<LabelImageType>(fileName);
}

LabelImageType::Pointer
ReadMaskImage(const std::string & fileName)
{
  return Read<LabelImageType>(fileName, MetaImageContent::Scalar);
}

FloatImageType::Pointer
ReadFloatImage(const std::string & fileName)
{
  return Read<FloatImageType>(fileName);
}

FileStamp
StampFile(const std::string & fileName)
{
  FileStamp   stamp;
  struct stat info;
  if (::stat(fileName.c_str(), &info) == 0)
  {
    stamp.valid = true;
    stamp.device = static_cast<unsigned long long>(info.st_dev);
    stamp.inode = static_cast<unsigned long long>(info.st_ino);
    stamp.size = static_cast<long long>(info.st_size);
    stamp.modifiedSeconds = static_cast<long long>(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<long long>(info.st_mtim.tv_nsec);
  }
  return stamp;
}

FloatImageType::Pointer
ReadCheckedFloatImage(const std::string & fileName, const FileStamp & checked)
{
  return Read<FloatImageType>(fileName, MetaImageContent::Scalar, &checked);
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
