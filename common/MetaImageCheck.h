#ifndef vexa_MetaImageCheck_h
#define vexa_MetaImageCheck_h

#include <array>
#include <cstdint>
#include <string>

namespace vexa
{

// What a MetaImage file has to hold to be read as a given image type.
enum class MetaImageContent
{
  Any,          // any known scalar or vector type
  UnsignedByte, // label volumes: MET_UCHAR, one channel
  Scalar,       // one channel of any known type
  Vector3,      // three channels (displacement fields)
};

// The parts of a MetaImage header that the checks and the readers need.
struct MetaImageFileHeader
{
  std::uint64_t                headerBytes = 0; // bytes before the image data of a LOCAL file
  std::array<std::uint64_t, 3> size{ { 0, 0, 0 } };
  std::string                  elementType;
  std::uint64_t                elementBytes = 0;
  std::uint64_t                channels = 1;
  bool                         compressed = false;
  bool                         bigEndian = false;
  std::int64_t                 compressedSize = -1; // -1: not given
  std::string                  dataFile;            // "LOCAL" or the path of the data file

  std::uint64_t
  DataBytes() const
  {
    return size[0] * size[1] * size[2] * channels * elementBytes;
  }
};

// Largest header read; a header is a few hundred bytes, and a file without
// line breaks must not be read whole into memory.
constexpr std::uint64_t kMaximumMetaImageFileHeaderBytes = 64 * 1024;
// Largest extent of one axis, and number of voxels, that a volume may have.
constexpr std::uint64_t kMaximumMetaImageExtent = 1u << 16;
constexpr std::uint64_t kMaximumMetaImageVoxels = std::uint64_t(1) << 31;

// Reads and checks the header of a MetaImage file (".mha" with its data, or
// ".mhd" with a data file beside it): three dimensions, sizes within the caps,
// positive finite spacing, an invertible direction, a known element type
// that suits content, and an external data file only as a regular file in the
// header's directory. Raises std::runtime_error "Could not read <file>: ...".
MetaImageFileHeader
ReadMetaImageFileHeader(const std::string & fileName, MetaImageContent content = MetaImageContent::Any);

// The header check, then the data: exactly the bytes the header implies, for
// compressed data after inflating it; and no NaN or infinite value in a
// floating-point volume. Raises as ReadMetaImageFileHeader, naming the first bad
// voxel for a value.
MetaImageFileHeader
CheckMetaImageFile(const std::string & fileName, MetaImageContent content = MetaImageContent::Any);

// Empty when the file is as long as its header says (header, then the
// compressed or raw data); else what is missing. MetaImage's writer does not
// check its stream, so that a full disk leaves a short file without an error.
std::string
DescribeIncompleteMetaImageFile(const std::string & fileName);

// True for the names that the checks above apply to (".mha", ".mhd").
bool
IsMetaImageFileName(const std::string & fileName);

} // namespace vexa

#endif
