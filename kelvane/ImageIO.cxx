/*
 * Reads and writes image volumes through ITK, with typed functions in front of two shared
 * templates. Reading first compares the data block of a MetaImage file with the size its header
 * promises, then returns an image detached from its reader. Writing always asks for compression.
 * Two writers first convert float images to unsigned short, one by stretching the image's own
 * range and the other by a fixed factor, so only the second keeps values comparable between files.
 */
#include "kelvane/ImageIO.h"

#include "common/ImageOnGrid.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkRescaleIntensityImageFilter.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace vexa
{

namespace
{

// Bytes per component. An unlisted type gives 0, which makes the caller give up its check instead
// of working with a guessed size.
std::size_t
MetaElementSize(const std::string & type)
{
  static const std::map<std::string, std::size_t> sizes = {
    { "MET_CHAR", 1 }, { "MET_UCHAR", 1 }, { "MET_SHORT", 2 },  { "MET_USHORT", 2 },    { "MET_INT", 4 },
    { "MET_UINT", 4 }, { "MET_FLOAT", 4 }, { "MET_DOUBLE", 8 }, { "MET_LONG_LONG", 8 }, { "MET_ULONG_LONG", 8 },
  };
  const auto found = sizes.find(type);
  return found == sizes.end() ? 0 : found->second;
}

// Removing the carriage return matters for headers with Windows line ends, where "LOCAL" would
// otherwise not compare equal. Text of blanks alone gives an empty string.
std::string
Trim(const std::string & text)
{
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

// Throws only when the file is provably too short. Other extensions, unfamiliar headers and
// missing entries return quietly and leave the verdict to the reader, and surplus bytes are
// accepted.
void
CheckMetaImageData(const std::string & fileName)
{
  // Without a dot rfind gives npos, which the minimum turns into the name's length, so the
  // extension is empty and the check ends below. A name ending in ".MHD" is compared as ".mhd".
  std::string extension = fileName.substr(std::min(fileName.size(), fileName.rfind('.')));
  std::transform(extension.begin(),
                 extension.end(),
                 extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".mha" && extension != ".mhd")
  {
    return;
  }
  std::ifstream in(fileName, std::ios::binary);
  if (!in)
  {
    return; // the reader names the file it cannot open
  }
  std::map<std::string, std::string> header;
  std::string                        line;
  while (std::getline(in, line))
  {
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos)
    {
      return; // not a header this check understands; the reader decides
    }
    const std::string key = Trim(line.substr(0, equals));
    header[key] = Trim(line.substr(equals + 1));
    // In a MetaImage header this entry comes last. Stopping here leaves the stream at the first
    // data byte; reading on would take pixel data for header lines.
    if (key == "ElementDataFile")
    {
      break;
    }
  }
  // Only data stored behind the header in the same file can be measured here. A missing entry
  // reads as an empty string and also ends the check.
  if (header["ElementDataFile"] != "LOCAL" || !in)
  {
    return;
  }
  const std::streamoff dataStart = in.tellg();
  in.seekg(0, std::ios::end);
  const std::streamoff available = in.tellg() - dataStart;

  long long         expected = 0;
  const std::string compressed = header["CompressedData"];
  // The length of compressed data cannot be derived from the dimensions, so it has to come from
  // the header; without a readable number there is nothing to compare.
  if (compressed == "True" || compressed == "true")
  {
    std::istringstream size(header["CompressedDataSize"]);
    if (!(size >> expected))
    {
      return;
    }
  }
  else
  {
    const std::size_t  element = MetaElementSize(header["ElementType"]);
    std::istringstream dimensions(header["DimSize"]);
    long long          count = 1, extent = 0, channels = 1;
    unsigned int       axes = 0;
    // Multiplies the extents of all axes: "256 256 128" gives 8388608 voxels, which at two bytes
    // and one channel makes 16777216 expected bytes.
    while (dimensions >> extent)
    {
      count *= extent;
      ++axes;
    }
    if (header.count("ElementNumberOfChannels") != 0)
    {
      std::istringstream(header["ElementNumberOfChannels"]) >> channels;
    }
    if (element == 0 || axes == 0)
    {
      return;
    }
    expected = count * channels * static_cast<long long>(element);
  }
  if (available < expected)
  {
    std::ostringstream message;
    message << "Could not read " << fileName << ": its image data ends after " << available << " of " << expected
            << " bytes";
    throw itk::ExceptionObject(__FILE__, __LINE__, message.str(), "CheckMetaImageData");
  }
}

namespace
{

template<typename TImage>
typename TImage::Pointer
Read(const std::string & fileName)
{
  // MetaImage's reader only warns on standard error about a data block that
  // ends early, and hands out a partly filled image.
  CheckMetaImageData(fileName);
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  typename TImage::Pointer image = reader->GetOutput();
  // Cuts the link to the reader, so the image stands alone and a later update on it does not read
  // the file again.
  image->DisconnectPipeline();
  return image;
}

// The file is written inside Update(), and a failure leaves as an ITK exception for the caller.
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

// Maps the image's own minimum to 0 and its maximum to 4096. In an image from -1 to 3 the value 1
// is stored as 2048, while another image may store the same value differently.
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
  // The coded image lies on the same grid, so both iterators visit the same voxel at each step and
  // one end test is enough.
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    float v = in.Get() * 65535.0f;
    if (v < 0.0f)
    {
      v = 0.0f;
    }
    // The upper bound also keeps the rounding in range: 65535 + 0.5 still truncates to 65535, the
    // largest value the pixel type holds.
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
