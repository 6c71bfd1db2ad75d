/*
 * Turns image files into plain arrays and text fields that tests can compare, and widens a
 * volume's values over a neighbourhood. The header reader parses only the leading text lines, and
 * the typed lookups then work on the stored strings. The two volume readers copy the pixels out of
 * the image object, so the result stands alone. All volumes keep x fastest, which the stride
 * arithmetic of the maximum filter relies on.
 */
#include "Volume.h"

#include "common/ImageIO.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa
{
namespace simulation
{

std::string
MetaImageHeader::Text(const std::string & key) const
{
  const auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

std::vector<double>
MetaImageHeader::Numbers(const std::string & key) const
{
  // Extraction stops at the first token that is not a number: "0.5 0.5 2" gives three values,
  // "True" gives none.
  std::istringstream  in(Text(key));
  std::vector<double> numbers;
  for (double v; in >> v;)
  {
    numbers.push_back(v);
  }
  return numbers;
}

MetaImageHeader
ReadMetaImageHeader(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    throw std::runtime_error("cannot open " + path);
  }
  MetaImageHeader header;
  std::string     line;
  // A header is a few hundred bytes; the limit keeps a file without one from
  // being read as text to its end.
  for (int lines = 0; lines < 64 && std::getline(in, line); ++lines)
  {
    // The split is at the first " = ", so a later one stays in the value. A line without it ends
    // the header.
    const std::string::size_type equals = line.find(" = ");
    if (equals == std::string::npos)
    {
      break;
    }
    const std::string key = line.substr(0, equals);
    header.fields[key] = line.substr(equals + 3);
    // Tested after the field is stored, so ElementDataFile itself is kept.
    if (key == "ElementDataFile")
    {
      break;
    }
  }
  return header;
}

// The cube's maximum is the maximum along x, then y, then z.
Volume
NeighbourhoodMaximum(const Volume & volume, int radius)
{
  Volume result = volume;
  for (int axis = 0; axis < 3; ++axis)
  {
    const Volume      in = result;
    const std::size_t stride = axis == 0 ? 1 : (axis == 1 ? volume.size[0] : volume.size[0] * volume.size[1]);
    const long        length = static_cast<long>(volume.size[axis]);
    for (std::size_t n = 0; n < in.Voxels(); ++n)
    {
      const long position = static_cast<long>(in.Index(n)[axis]);
      float      maximum = in[n];
      // The offsets are clipped to the line: length 5, position 4 and radius 2 give d = -2 to 0.
      // Signed arithmetic is needed for the negative offsets.
      for (long d = std::max(-position, -static_cast<long>(radius));
           d <= std::min(length - 1 - position, static_cast<long>(radius));
           ++d)
      {
        maximum =
          std::max(maximum, in.values[static_cast<std::size_t>(static_cast<long>(n) + d * static_cast<long>(stride))]);
      }
      result.values[n] = maximum;
    }
  }
  return result;
}

Volume
ReadVolume(const std::string & path)
{
  FloatImageType::Pointer image = ReadFloatImage(path);
  Volume                  volume;
  const auto              size = image->GetLargestPossibleRegion().GetSize();
  volume.size = { size[0], size[1], size[2] };
  const float * buffer = image->GetBufferPointer();
  volume.values.assign(buffer, buffer + image->GetLargestPossibleRegion().GetNumberOfPixels());
  return volume;
}

Volume
ReadDisplacementLength(const std::string & path)
{
  DisplacementFieldType::Pointer field = ReadDisplacementField(path);
  Volume                         volume;
  const auto                     size = field->GetLargestPossibleRegion().GetSize();
  volume.size = { size[0], size[1], size[2] };
  const auto * buffer = field->GetBufferPointer();
  const auto   count = field->GetLargestPossibleRegion().GetNumberOfPixels();
  volume.values.resize(count);
  for (std::size_t n = 0; n < count; ++n)
  {
    volume.values[n] = static_cast<float>(buffer[n].GetNorm());
  }
  return volume;
}

} // namespace simulation
} // namespace vexa
