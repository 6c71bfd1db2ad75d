/*
 * Checks a MetaImage file before anything relies on it, throwing a std::runtime_error that names
 * the file and the first rule it breaks. Check is the common path: it opens the header file, lets
 * ParseHeader turn the text into a MetaImageFileHeader, and, when the data are wanted too,
 * compares them with the size the header implies. Raw and zlib data take separate routes, but both
 * pass their decoded bytes through one FiniteScan, which refuses NaN and infinite values. The
 * header must be parsed first, since the element size, byte order, compression and start of the
 * data all come from it. The description of an incomplete file reuses the header check and turns
 * its exception into text.
 */
#include "common/MetaImageCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vexa
{

namespace
{

// One row of the table that ParseHeader searches by exact name; the byte count becomes the
// header's elementBytes and so sets how the data are cut into elements.
struct ElementTypeInfo
{
  const char *  name;
  std::uint64_t bytes;
  bool          floating;
};

// Sizes are those in the file, not those of the C++ types: MET_LONG counts 4 bytes even where long
// has 8.
const ElementTypeInfo kElementTypes[] = {
  { "MET_CHAR", 1, false },      { "MET_UCHAR", 1, false },      { "MET_SHORT", 2, false }, { "MET_USHORT", 2, false },
  { "MET_INT", 4, false },       { "MET_UINT", 4, false },       { "MET_LONG", 4, false },  { "MET_ULONG", 4, false },
  { "MET_LONG_LONG", 8, false }, { "MET_ULONG_LONG", 8, false }, { "MET_FLOAT", 4, true },  { "MET_DOUBLE", 8, true },
};

// The single way out for every failed check. It never returns, so callers carry on after it
// without an else or a return value.
[[noreturn]] void
Refuse(const std::string & fileName, const std::string & reason)
{
  throw std::runtime_error("Could not read " + fileName + ": " + reason);
}

// Strips the carriage return as well, so header lines ending in CR LF give the same keys and
// values as lines ending in LF. Text of blanks alone gives an empty string.
std::string
Trim(const std::string & text)
{
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Every value of the line as a number; false unless there are exactly count
// of them, all finite, and nothing else.
bool
ParseNumbers(const std::string & text, std::size_t count, std::vector<double> & values)
{
  values.clear();
  std::istringstream in(text);
  double             v = 0.0;
  while (in >> v)
  {
    values.push_back(v);
  }
  // Extraction also stops at text that is no number, but then before the end of the stream. "1 2 3
  // mm" gives three values and still fails, because "mm" is left unread.
  if (!in.eof() || values.size() != count)
  {
    return false;
  }
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

// Only these four spellings count as true. Any other text is false, and so is a missing key, which
// ParseHeader's field lookup returns as an empty string.
bool
IsTrue(const std::string & value)
{
  return value == "True" || value == "true" || value == "TRUE" || value == "1";
}

// Owns one descriptor and closes it on scope exit, which includes the exceptions thrown by Refuse.
// Copying is deleted because two owners would close the same descriptor twice.
class FileDescriptor
{
public:
  explicit FileDescriptor(int fd)
    : m_Fd(fd)
  {
  }
  ~FileDescriptor()
  {
    if (m_Fd >= 0)
    {
      ::close(m_Fd);
    }
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &
  operator=(const FileDescriptor &) = delete;
  int
  Get() const
  {
    return m_Fd;
  }

private:
  int m_Fd;
};

// Opens a file that must be a regular one (not a device, pipe or directory,
// whose reading would never end or mean nothing).
int
OpenRegularFile(const std::string & fileName, const std::string & shownName)
{
  // O_NONBLOCK keeps the open itself from waiting for a writer when the name is a pipe; the type
  // test below then refuses it.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
  {
    Refuse(shownName, std::strerror(errno));
  }
  struct stat info;
  // Asks the open descriptor rather than the name, so the answer is about the very file that will
  // be read. The descriptor has no owner yet, hence the explicit close before Refuse.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
  {
    ::close(fd);
    // shownName is the header file the user knows; the data file is named as well only when it is
    // a different one.
    Refuse(shownName, fileName == shownName ? "it is not a regular file" : fileName + " is not a regular file");
  }
  return fd;
}

// Gives 0 when the size cannot be had, which for an external data file then shows up as data that
// end too early.
std::uint64_t
FileSize(int fd)
{
  struct stat info;
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Keeps the trailing slash so that a name can be appended directly: "run/a.mhd" gives "run/". A
// bare name gives an empty string, which leaves the result relative to the working directory.
std::string
Directory(const std::string & fileName)
{
  const std::string::size_type slash = fileName.rfind('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

// UnsignedByte fixes both the type and the channel count, while Scalar and Vector3 accept every
// element type in the table.
bool
Suits(const MetaImageFileHeader & h, MetaImageContent content)
{
  switch (content)
  {
    case MetaImageContent::Any:
      return true;
    case MetaImageContent::UnsignedByte:
      return h.elementType == "MET_UCHAR" && h.channels == 1;
    case MetaImageContent::Scalar:
      return h.channels == 1;
    case MetaImageContent::Vector3:
      return h.channels == 3;
  }
  return false;
}

// Completes the sentence "the image must be ..." in ParseHeader. Any ends up in the default, but
// Suits accepts it always, so that text is not shown for it.
const char *
Describe(MetaImageContent content)
{
  switch (content)
  {
    case MetaImageContent::UnsignedByte:
      return "MET_UCHAR with one channel";
    case MetaImageContent::Scalar:
      return "one channel";
    case MetaImageContent::Vector3:
      return "three channels";
    default:
      return "a known type";
  }
}

// Walks the decoded bytes of the image in element order and reports the
// first NaN or infinite value by its voxel.
class FiniteScan
{
public:
  // Keeps references to the name and the header, so both must outlive the scan.
  FiniteScan(const std::string & fileName, const MetaImageFileHeader & h)
    : m_FileName(fileName)
    , m_Header(h)
    , m_Active(h.elementType == "MET_FLOAT" || h.elementType == "MET_DOUBLE")
  {
  }

  void
  Add(const unsigned char * data, std::size_t bytes)
  {
    // Integer elements have no NaN or infinity, so only their bytes are counted; the compressed
    // route still needs that count.
    if (!m_Active)
    {
      m_Bytes += bytes;
      return;
    }
    const std::size_t element = m_Header.elementBytes;
    while (bytes > 0)
    {
      // Complete a partial element left over from the previous piece.
      if (m_Carry > 0 || bytes < element)
      {
        const std::size_t take = std::min(bytes, element - m_Carry);
        std::memcpy(m_Pending + m_Carry, data, take);
        m_Carry += take;
        data += take;
        bytes -= take;
        if (m_Carry == element)
        {
          Check(m_Pending);
          m_Carry = 0;
        }
        continue;
      }
      // Rounds down to whole elements: 4099 bytes of floats give 4096 here, and the last 3 go
      // round the loop again into the carry.
      const std::size_t whole = bytes / element * element;
      std::size_t       i = 0;
      // The common case, little-endian floats, by their exponent bits alone;
      // a hit is looked at again below.
      if (element == 4 && !m_Header.bigEndian)
      {
        for (; i < whole; i += 4)
        {
          std::uint32_t bits;
          std::memcpy(&bits, data + i, 4);
          // All eight exponent bits are set only in infinities and NaNs: 0x7f800000 is infinity
          // and 0x7fc00000 a NaN, while 1.0 is 0x3f800000.
          if ((bits & 0x7f800000u) == 0x7f800000u)
          {
            break;
          }
        }
        // Counts the elements passed so far before Check runs, since Check works out the voxel
        // from m_Bytes.
        m_Bytes += i;
      }
      // Takes the elements the fast loop did not: all of them for doubles and big-endian data,
      // otherwise those from the first hit on.
      for (; i < whole; i += element)
      {
        Check(data + i);
      }
      data += whole;
      bytes -= whole;
    }
  }

  // Bytes taken in so far, including a partial element still waiting in the carry, so that the
  // totals are exact even when the data stop inside an element.
  std::uint64_t
  Bytes() const
  {
    return m_Bytes + (m_Active ? m_Carry : 0);
  }

private:
  void
  Check(const unsigned char * bytes)
  {
    unsigned char     v[8];
    const std::size_t n = m_Header.elementBytes;
    for (std::size_t i = 0; i < n; ++i)
    {
      // Puts the bytes in little-endian order, which the copies into float and double below take
      // to be the machine's own.
      v[i] = m_Header.bigEndian ? bytes[n - 1 - i] : bytes[i];
    }
    double value = 0.0;
    if (n == 4)
    {
      float f;
      std::memcpy(&f, v, 4);
      value = f;
    }
    else
    {
      std::memcpy(&value, v, 8);
    }
    if (!std::isfinite(value))
    {
      // m_Bytes is still the offset of this element. With three float channels and a size of 10 x
      // 5 x 4, offset 1884 is element 471 and voxel 157, reported as (7, 0, 3).
      const std::uint64_t voxel = m_Bytes / n / m_Header.channels;
      const std::uint64_t nx = m_Header.size[0], ny = m_Header.size[1];
      std::ostringstream  reason;
      reason << "voxel (" << voxel % nx << ", " << voxel / nx % ny << ", " << voxel / nx / ny << ") holds " << value
             << "; the image must hold finite values";
      Refuse(m_FileName, reason.str());
    }
    // Advances only after the value has passed, which keeps the offset right for the next element.
    m_Bytes += n;
  }

  const std::string &         m_FileName;
  const MetaImageFileHeader & m_Header;
  const bool                  m_Active;
  std::uint64_t               m_Bytes = 0;
  // Eight bytes hold the largest element type in the table.
  unsigned char               m_Pending[8] = {};
  std::size_t                 m_Carry = 0;
};

// Size of the read and inflate buffers, 1 MiB, so memory use does not grow with the volume.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMaximumLineBytes = 250;

// Expects fd to stand at the first data byte and available to count the bytes from there to the
// end of the file. The size must match exactly in both directions.
void
CheckRawData(const std::string & fileName, int fd, std::uint64_t available, const MetaImageFileHeader & h)
{
  const std::uint64_t expected = h.DataBytes();
  if (available < expected)
  {
    std::ostringstream reason;
    reason << "its image data ends after " << available << " of " << expected << " bytes";
    Refuse(fileName, reason.str());
  }
  if (available > expected)
  {
    std::ostringstream reason;
    reason << "its image data has " << available << " bytes where the header implies " << expected;
    Refuse(fileName, reason.str());
  }
  FiniteScan scan(fileName, h);
  // For integer types the size is all there is to check, so their data are not read.
  if (h.elementType != "MET_FLOAT" && h.elementType != "MET_DOUBLE")
  {
    return;
  }
  std::vector<unsigned char> buffer(kChunk);
  std::uint64_t              left = expected;
  while (left > 0)
  {
    // A read may return less than asked for, so the loop counts down what really arrived. Zero
    // means that the file became shorter after its size was taken.
    const ssize_t got = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    if (got <= 0)
    {
      Refuse(fileName, got < 0 ? std::strerror(errno) : "its image data ends early");
    }
    scan.Add(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
}

// Inflates the whole stream one buffer at a time and keeps none of it. The stored size, the
// inflated size and the end of the stream must all agree with the header.
void
CheckCompressedData(const std::string & fileName, int fd, std::uint64_t available, const MetaImageFileHeader & h)
{
  // A negative compressedSize means that the header states none, and then only the stream itself
  // tells where the data end. Too few bytes are reported apart from too many, as a file cut short.
  if (h.compressedSize >= 0 && static_cast<std::uint64_t>(h.compressedSize) > available)
  {
    std::ostringstream reason;
    reason << "its image data ends after " << available << " of " << h.compressedSize << " bytes";
    Refuse(fileName, reason.str());
  }
  if (h.compressedSize >= 0 && static_cast<std::uint64_t>(h.compressedSize) != available)
  {
    std::ostringstream reason;
    reason << "its compressed image data has " << available << " bytes where CompressedDataSize says "
           << h.compressedSize;
    Refuse(fileName, reason.str());
  }
  const std::uint64_t expected = h.DataBytes();
  z_stream            z;
  // Zeroed fields make zlib use its own allocators, and avail_in of 0 makes the loop below start
  // with a read.
  std::memset(&z, 0, sizeof(z));
  // 15 + 32: a zlib or a gzip stream, as MetaImage's reader accepts.
  if (inflateInit2(&z, 15 + 32) != Z_OK)
  {
    Refuse(fileName, "zlib cannot be initialised");
  }
  // Created only once the initialisation has succeeded; it frees zlib's state on every exit,
  // including those through Refuse.
  const std::unique_ptr<z_stream, int (*)(z_stream *)> guard(&z, &inflateEnd);
  std::vector<unsigned char>                           in(kChunk), out(kChunk);
  FiniteScan                                           scan(fileName, h);
  std::uint64_t                                        left = available;
  int                                                  status = Z_OK;
  while (status != Z_STREAM_END)
  {
    // Reads only when zlib has used up its input. One input buffer can inflate to many output
    // buffers, so several rounds may pass without a read.
    if (z.avail_in == 0)
    {
      if (left == 0)
      {
        break;
      }
      const ssize_t got = ::read(fd, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
      if (got <= 0)
      {
        Refuse(fileName, got < 0 ? std::strerror(errno) : "its compressed image data ends early");
      }
      left -= static_cast<std::uint64_t>(got);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END)
    {
      Refuse(fileName, std::string("its compressed image data is damaged (zlib: ") + (z.msg ? z.msg : "error") + ")");
    }
    const std::size_t produced = out.size() - z.avail_out;
    // Tested before the bytes are scanned, so a stream that inflates far too large is stopped
    // within one buffer of the limit, and the scan never reports a voxel outside the grid.
    if (scan.Bytes() + produced > expected)
    {
      std::ostringstream reason;
      reason << "its compressed image data inflates to more than the " << expected << " bytes the header implies";
      Refuse(fileName, reason.str());
    }
    scan.Add(out.data(), produced);
  }
  // The input ran out before zlib saw the end of its stream, so the data are cut short, even if
  // enough bytes came out.
  if (status != Z_STREAM_END)
  {
    std::ostringstream reason;
    reason << "its compressed image data ends after inflating to " << scan.Bytes() << " of " << expected << " bytes";
    Refuse(fileName, reason.str());
  }
  if (scan.Bytes() != expected)
  {
    std::ostringstream reason;
    reason << "its compressed image data inflates to " << scan.Bytes() << " bytes where the header implies "
           << expected;
    Refuse(fileName, reason.str());
  }
  // Left-over bytes can be in the buffer already or still unread in the file. A second gzip member
  // after the first is refused here too.
  if (z.avail_in > 0 || left > 0)
  {
    Refuse(fileName, "bytes follow the end of its compressed image data");
  }
}

// Reads the leading text of the file and checks each field that is used or that describes the
// geometry. It leaves the file position somewhere past the header, so the caller must seek before
// reading local data.
MetaImageFileHeader
ParseHeader(const std::string & fileName, int fd, MetaImageContent content)
{
  std::string text(kMaximumMetaImageFileHeaderBytes, '\0');
  std::size_t have = 0;
  // Reads until the buffer is full or the file ends, since one read may return less than asked
  // for. With local data, the tail of the buffer is usually image bytes, not text.
  while (have < text.size())
  {
    const ssize_t got = ::read(fd, &text[have], text.size() - have);
    if (got < 0)
    {
      Refuse(fileName, std::strerror(errno));
    }
    if (got == 0)
    {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);

  std::map<std::string, std::string> fields;
  MetaImageFileHeader                h;
  std::size_t                        start = 0;
  bool                               complete = false;
  unsigned int                       lineNumber = 0;
  while (start < text.size())
  {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
    {
      break;
    }
    ++lineNumber;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // MetaImage's reader copies fields into fixed buffers of 255 bytes.
    if (line.size() > kMaximumLineBytes)
    {
      Refuse(fileName,
             "line " + std::to_string(lineNumber) + " of its header is longer than " +
               std::to_string(kMaximumLineBytes) + " characters");
    }
    if (Trim(line).empty())
    {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
    {
      Refuse(fileName, "line " + std::to_string(lineNumber) + " of its header is not \"key = value\"");
    }
    const std::string key = Trim(line.substr(0, equals));
    // The reader and this check could take different lines of a key that
    // appears twice.
    if (!fields.emplace(key, Trim(line.substr(equals + 1))).second)
    {
      Refuse(fileName, "its header has the key \"" + key + "\" twice");
    }
    // This key ends the header. Local data start right after its newline, so headerBytes is that
    // offset and nothing beyond it is parsed as text.
    if (key == "ElementDataFile")
    {
      h.headerBytes = start;
      complete = true;
      break;
    }
  }
  if (!complete)
  {
    Refuse(fileName,
           have == text.size()
             ? "its header is longer than " + std::to_string(kMaximumMetaImageFileHeaderBytes) + " bytes"
             : "it is not a MetaImage file (no ElementDataFile line)");
  }

  const auto field = [&](const char * key) -> std::string
  {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
  };
  // Tells a missing key from one with an empty value: optional fields may be absent, but once
  // present they must be valid.
  const auto given = [&](const char * key) { return fields.count(key) != 0; };

  if (given("ObjectType") && field("ObjectType") != "Image")
  {
    Refuse(fileName, "ObjectType " + field("ObjectType") + " is not an image");
  }
  // Unlike ObjectType, NDims is required: a missing one compares as empty text and is refused.
  if (field("NDims") != "3")
  {
    Refuse(fileName, "NDims is \"" + field("NDims") + "\", a volume needs 3");
  }
  std::vector<double> values;
  {
    std::istringstream in(field("DimSize"));
    std::string        word;
    unsigned int       axis = 0;
    while (in >> word)
    {
      char * end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(word.c_str(), &end, 10);
      // The axis test comes first, so a fourth word is refused before it could be stored past the
      // end of size. strtoull accepts a minus sign and wraps the value round, hence the test of
      // the first character; errno catches numbers too large for the type.
      if (axis == 3 || *end != '\0' || word[0] == '-' || errno != 0 || n == 0 || n > kMaximumMetaImageExtent)
      {
        Refuse(fileName,
               "DimSize \"" + field("DimSize") + "\" is not three sizes from 1 to " +
                 std::to_string(kMaximumMetaImageExtent));
      }
      h.size[axis++] = n;
    }
    if (axis != 3)
    {
      Refuse(fileName, "DimSize \"" + field("DimSize") + "\" is not three sizes");
    }
    if (h.size[0] * h.size[1] * h.size[2] > kMaximumMetaImageVoxels)
    {
      Refuse(fileName,
             "DimSize \"" + field("DimSize") + "\" has more than " + std::to_string(kMaximumMetaImageVoxels) +
               " voxels");
    }
  }
  // Both spellings are checked when given, whichever of them a reader uses; neither is required.
  // The same holds for the origin and direction keys below.
  for (const char * key : { "ElementSpacing", "ElementSize" })
  {
    if (given(key) && (!ParseNumbers(field(key), 3, values) ||
                       std::any_of(values.begin(), values.end(), [](double s) { return !(s > 0.0); })))
    {
      Refuse(fileName, std::string(key) + " \"" + field(key) + "\" is not three positive finite spacings");
    }
  }
  for (const char * key : { "Offset", "Position", "Origin", "CenterOfRotation" })
  {
    if (given(key) && !ParseNumbers(field(key), 3, values))
    {
      Refuse(fileName, std::string(key) + " \"" + field(key) + "\" is not three finite numbers");
    }
  }
  for (const char * key : { "TransformMatrix", "Rotation", "Orientation" })
  {
    if (!given(key))
    {
      continue;
    }
    if (!ParseNumbers(field(key), 9, values))
    {
      Refuse(fileName, std::string(key) + " \"" + field(key) + "\" is not nine finite numbers");
    }
    // Determinant by expansion along the first row: the identity gives 1, while a matrix with two
    // equal rows gives 0 and is refused.
    const double det = values[0] * (values[4] * values[8] - values[5] * values[7]) -
                       values[1] * (values[3] * values[8] - values[5] * values[6]) +
                       values[2] * (values[3] * values[7] - values[4] * values[6]);
    // Written as a negated comparison so that a NaN determinant, which overflowing products can
    // give, is refused as well.
    if (!(std::fabs(det) > 1e-6))
    {
      Refuse(fileName, std::string(key) + " \"" + field(key) + "\" is not an invertible direction");
    }
  }

  h.elementType = field("ElementType");
  const auto type = std::find_if(std::begin(kElementTypes),
                                 std::end(kElementTypes),
                                 [&](const ElementTypeInfo & t) { return h.elementType == t.name; });
  if (type == std::end(kElementTypes))
  {
    Refuse(fileName, "ElementType \"" + h.elementType + "\" is not a known element type");
  }
  h.elementBytes = type->bytes;
  if (given("ElementNumberOfChannels"))
  {
    const std::string channels = field("ElementNumberOfChannels");
    // One or two digits and not zero, tested before the conversion, so stoul cannot throw and
    // signs or blanks do not get through.
    if (channels.empty() || channels.size() > 2 || !std::all_of(channels.begin(), channels.end(), ::isdigit) ||
        std::stoul(channels) == 0)
    {
      Refuse(fileName, "ElementNumberOfChannels \"" + channels + "\" is not a channel count from 1 to 99");
    }
    h.channels = std::stoul(channels);
  }
  // Has to wait until both the element type and the channel count are set.
  if (!Suits(h, content))
  {
    Refuse(fileName,
           "it holds " + h.elementType + " with " + std::to_string(h.channels) +
             " channel(s), where the image must be " + Describe(content));
  }
  if (given("BinaryData") && !IsTrue(field("BinaryData")))
  {
    Refuse(fileName, "its data are not binary (BinaryData = " + field("BinaryData") + ")");
  }
  if (given("HeaderSize") && field("HeaderSize") != "0")
  {
    Refuse(fileName, "HeaderSize " + field("HeaderSize") + " is not supported");
  }
  // Either key can mark the data as big-endian; without one they are taken as little-endian.
  h.bigEndian = IsTrue(field("BinaryDataByteOrderMSB")) || IsTrue(field("ElementByteOrderMSB"));
  h.compressed = IsTrue(field("CompressedData"));
  if (h.compressed && given("CompressedDataSize"))
  {
    const std::string size = field("CompressedDataSize");
    // Eighteen digits always fit a signed 64-bit number, so stoll cannot overflow.
    if (size.empty() || size.size() > 18 || !std::all_of(size.begin(), size.end(), ::isdigit))
    {
      Refuse(fileName, "CompressedDataSize \"" + size + "\" is not a byte count");
    }
    h.compressedSize = std::stoll(size);
  }
  const std::string data = field("ElementDataFile");
  if (data == "LOCAL")
  {
    h.dataFile = data;
  }
  else
  {
    // Only a plain file beside the header: no path, no list, no pattern.
    if (data.empty() || data.find('/') != std::string::npos || data == "LIST" || data == "." || data == ".." ||
        data.find('%') != std::string::npos || data.find(' ') != std::string::npos)
    {
      Refuse(fileName, "ElementDataFile \"" + data + "\" is not the name of a file in the directory of the header");
    }
    h.dataFile = Directory(fileName) + data;
    struct stat info;
    // lstat does not follow links, so a data file that is a symbolic link is refused, although the
    // header file itself may be one.
    if (::lstat(h.dataFile.c_str(), &info) != 0)
    {
      Refuse(fileName, "its data file " + h.dataFile + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode))
    {
      Refuse(fileName, "its data file " + h.dataFile + " is not a regular file");
    }
  }
  return h;
}

// Shared by both public checks. With withData false it stops after the header, having looked at an
// external data file's type but not at its size or contents.
MetaImageFileHeader
Check(const std::string & fileName, MetaImageContent content, bool withData)
{
  const FileDescriptor file(OpenRegularFile(fileName, fileName));
  MetaImageFileHeader  h = ParseHeader(fileName, file.Get(), content);
  if (!withData)
  {
    return h;
  }
  std::uint64_t                   available = 0;
  int                             dataFd = file.Get();
  // Declared out here so that the external file stays open until its data are checked; dataFd only
  // borrows the descriptor.
  std::unique_ptr<FileDescriptor> external;
  if (h.dataFile == "LOCAL")
  {
    available = FileSize(file.Get()) - h.headerBytes;
    // ParseHeader has read beyond the header, so the position must go back to the first data byte.
    if (::lseek(file.Get(), static_cast<off_t>(h.headerBytes), SEEK_SET) < 0)
    {
      Refuse(fileName, std::strerror(errno));
    }
  }
  else
  {
    external = std::make_unique<FileDescriptor>(OpenRegularFile(h.dataFile, fileName));
    dataFd = external->Get();
    available = FileSize(dataFd);
  }
  if (h.compressed)
  {
    CheckCompressedData(fileName, dataFd, available, h);
  }
  else
  {
    CheckRawData(fileName, dataFd, available, h);
  }
  return h;
}

} // namespace

// Returns an empty string when nothing is found missing, otherwise a phrase for a message. It
// compares sizes only and does not read the image data; files with external data are not measured.
std::string
DescribeIncompleteMetaImageFile(const std::string & fileName)
{
  try
  {
    const MetaImageFileHeader h = ReadMetaImageFileHeader(fileName);
    if (h.dataFile != "LOCAL")
    {
      return std::string();
    }
    const std::uint64_t data =
      h.compressed && h.compressedSize >= 0 ? static_cast<std::uint64_t>(h.compressedSize) : h.DataBytes();
    struct stat         info;
    const std::uint64_t size = ::stat(fileName.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // A 300-byte header and 10 x 10 x 10 raw MET_SHORT voxels must give exactly 2300 bytes. If
    // stat fails the size counts as 0, so the file is reported.
    if (size == h.headerBytes + data)
    {
      return std::string();
    }
    return "the file holds " + std::to_string(size) + " of its " + std::to_string(h.headerBytes + data) + " bytes";
  }
  catch (const std::runtime_error &)
  {
    return "the written header is incomplete";
  }
}

bool
IsMetaImageFileName(const std::string & fileName)
{
  const std::string::size_type dot = fileName.rfind('.');
  // A dot before the last slash belongs to a directory: "run.mha/mask" has no extension.
  if (dot == std::string::npos || fileName.find('/', dot) != std::string::npos)
  {
    return false;
  }
  std::string extension = fileName.substr(dot);
  // Lower-cases the extension, so "scan.MHA" is accepted; the cast to unsigned char keeps tolower
  // within its valid range.
  std::transform(extension.begin(),
                 extension.end(),
                 extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mha" || extension == ".mhd";
}

// Checks and returns the header without reading image data, so data that are cut short or not
// finite go unnoticed here.
MetaImageFileHeader
ReadMetaImageFileHeader(const std::string & fileName, MetaImageContent content)
{
  return Check(fileName, content, false);
}

// Reads float and compressed data right to the end, so its cost grows with the volume; raw integer
// data cost only a size comparison.
MetaImageFileHeader
CheckMetaImageFile(const std::string & fileName, MetaImageContent content)
{
  return Check(fileName, content, true);
}

} // namespace vexa
