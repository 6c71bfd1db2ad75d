#ifndef vexa_tests_Volume_h
#define vexa_tests_Volume_h

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vexa
{
namespace simulation
{

// The fields of a MetaImage header: the text lines "Key = value" before the
// compressed data, up to and including ElementDataFile.
struct MetaImageHeader
{
  std::map<std::string, std::string> fields;

  // The field's text, "" when absent.
  std::string
  Text(const std::string & key) const;
  // The field as a list of numbers, empty when absent.
  std::vector<double>
  Numbers(const std::string & key) const;
};

MetaImageHeader
ReadMetaImageHeader(const std::string & path);

// A scalar volume read as float (exact for the 8- and 16-bit files), indexed
// with x fastest as on disk.
struct Volume
{
  std::array<std::size_t, 3> size{ 0, 0, 0 };
  std::vector<float>         values;

  std::size_t
  Voxels() const
  {
    return values.size();
  }
  std::size_t
  Offset(std::size_t x, std::size_t y, std::size_t z) const
  {
    return x + size[0] * (y + size[1] * z);
  }
  std::array<std::size_t, 3>
  Index(std::size_t offset) const
  {
    return { offset % size[0], (offset / size[0]) % size[1], offset / (size[0] * size[1]) };
  }
  float
  operator[](std::size_t offset) const
  {
    return values[offset];
  }
};

// Every voxel set to the largest value within the cube of the given radius
// around it (clipped at the volume's border).
Volume
NeighbourhoodMaximum(const Volume & volume, int radius);

Volume
ReadVolume(const std::string & path);

// A displacement field as the length of its vector in every voxel.
Volume
ReadDisplacementLength(const std::string & path);

} // namespace simulation
} // namespace vexa

#endif
