// The checks before the dataset readers, on small files made here (among them
// what fuzzing found), and the writers' behaviour when the disk fails them.

#include "common/AtomicFile.h"
#include "common/Exception.h"
#include "common/ImageIO.h"
#include "common/MetaImageCheck.h"
#include "fem/MeshFileReader.h"
#include "kelvane/StartUpChecks.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace
{

using vexa::MetaImageContent;
using vexa_test::ScratchDirectory;

// Builds the header of a 4 x 4 x 4 volume whose data follow in the same file, so ElementDataFile
// has to be the last line and the caller appends the bytes directly. Lines passed in extra must
// each end in a newline. NDims stays 3 whatever dims says, which is how the case with two sizes
// gets a header that contradicts itself.
std::string
Header(const std::string & type, const std::string & extra = "", const std::string & dims = "4 4 4")
{
  return "ObjectType = Image\nNDims = 3\nBinaryData = True\n" + extra +
         "TransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = 0 0 0\nElementSpacing = 1 1 1\nDimSize = " + dims +
         "\nElementType = " + type + "\nElementDataFile = LOCAL\n";
}

std::string
Compressed(const std::string & data)
{
  // compressBound gives the worst case for the buffer; compress then overwrites size with the
  // length it really used, and the string is cut to that.
  uLongf      size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(data.data()), data.size());
  out.resize(size);
  return out;
}

// Gives count floats as raw bytes, all equal to value except the one at index at, which is
// special. The defaults apply too: Floats(64, 1.5f) is one 0 followed by 63 times 1.5.
std::string
Floats(std::size_t count, float value, std::size_t at = 0, float special = 0.0f, bool bigEndian = false)
{
  std::string data(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i)
  {
    const float v = i == at ? special : value;
    char        b[4];
    std::memcpy(b, &v, 4);
    for (int k = 0; k < 4; ++k)
    {
      // Reversing the bytes gives big-endian data on a little-endian host, which the tests assume;
      // the unreversed copy is in the host's order.
      data[i * 4 + k] = bigEndian ? b[3 - k] : b[k];
    }
  }
  return data;
}

TEST(MetaImageCheck, AcceptsWholeFilesAndRefusesTheRest)
{
  const std::string bytes(64, '\1');
  const std::string floats = Floats(64, 1.5f);
  const std::string zFloats = Compressed(floats);
  // The header declares 64 voxels: 64 bytes of MET_UCHAR or 256 of MET_FLOAT. One extra byte gives
  // the 65 of the raw case, and dropping two floats before compressing gives 248. Voxels count
  // along x first, so index 21 = 1 + 1 * 4 + 1 * 16 is (1, 1, 1), and the infinity behind 63 zero
  // doubles is (3, 3, 3). Its bytes include zeros, so that string is built with an explicit
  // length.
  const struct
  {
    const char *     name;
    std::string      file;
    MetaImageContent content;
    // For a refused file this is a fragment of the error text, so that a refusal for the wrong
    // reason fails the case.
    std::string      message; // empty: accepted
  } cases[] = {
    { "raw labels", Header("MET_UCHAR") + bytes, MetaImageContent::UnsignedByte, "" },
    { "compressed floats",
      Header("MET_FLOAT", "CompressedData = True\nCompressedDataSize = " + std::to_string(zFloats.size()) + "\n") +
        zFloats,
      MetaImageContent::Scalar,
      "" },
    { "raw data one byte long", Header("MET_UCHAR") + bytes + "x", MetaImageContent::Any, "has 65 bytes where" },
    { "compressed data inflating short",
      Header("MET_FLOAT", "CompressedData = True\n") + Compressed(floats.substr(8)),
      MetaImageContent::Any,
      "inflates to 248 bytes where the header implies 256" },
    { "compressed data inflating long",
      Header("MET_FLOAT", "CompressedData = True\n") + Compressed(floats + floats),
      MetaImageContent::Any,
      "inflates to more than the 256 bytes" },
    { "bytes after the compressed stream",
      Header("MET_FLOAT", "CompressedData = True\n") + zFloats + "junk",
      MetaImageContent::Any,
      "bytes follow the end of its compressed image data" },
    { "big-endian NaN",
      Header("MET_FLOAT", "BinaryDataByteOrderMSB = True\n") + Floats(64, 2.0f, 21, NAN, true),
      MetaImageContent::Scalar,
      "voxel (1, 1, 1) holds nan" },
    { "infinite double",
      Header("MET_DOUBLE") + std::string(8 * 63, '\0') + std::string("\0\0\0\0\0\0\xf0\x7f", 8),
      MetaImageContent::Scalar,
      "voxel (3, 3, 3) holds inf" },
    { "vector where a scalar is needed",
      Header("MET_FLOAT", "ElementNumberOfChannels = 3\n") + floats + floats + floats,
      MetaImageContent::Scalar,
      "where the image must be one channel" },
    { "two dimensions", Header("MET_UCHAR", "", "8 8"), MetaImageContent::Any, "DimSize \"8 8\" is not three sizes" },
    { "unknown element type", Header("MET_STRING") + bytes, MetaImageContent::Any, "is not a known element type" },
    { "data file with a path",
      Header("MET_UCHAR").replace(Header("MET_UCHAR").find("LOCAL"), 5, "../x.raw"),
      MetaImageContent::Any,
      "is not the name of a file in the directory of the header" },
    // Found by fuzzing: the reader and a check could read different lines of
    // a repeated key, and the reader overruns its buffers on long lines.
    { "repeated key",
      "NDims = 2\n" + Header("MET_UCHAR") + bytes,
      MetaImageContent::Any,
      "has the key \"NDims\" twice" },
    { "long line",
      "Comment = " + std::string(300, 'c') + "\n" + Header("MET_UCHAR") + bytes,
      MetaImageContent::Any,
      "line 1 of its header is longer than 250 characters" },
  };
  ScratchDirectory dir;
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "image.mha";
    // The cases share one path, each overwriting the last. The temporary stream closes at the end
    // of the statement, so the check sees the whole file.
    std::ofstream(path, std::ios::binary) << c.file;
    // Stays empty unless the check throws, which makes an empty text the sign of acceptance in the
    // comparisons below.
    std::string message;
    try
    {
      vexa::CheckMetaImageFile(path, c.content);
    }
    catch (const std::runtime_error & e)
    {
      message = e.what();
    }
    if (c.message.empty())
    {
      EXPECT_EQ(message, "");
      // What the check accepts, the reader reads.
      EXPECT_NO_THROW(vexa::ReadFloatImage(path));
    }
    else
    {
      // rfind with position 0 can match only at the start, so this asks whether the text begins
      // with the prefix.
      EXPECT_EQ(message.rfind("Could not read " + path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

// The origin, the three unit points and (1, 1, 1). The two cells used below, 0 1 2 3 and 1 2 3 4,
// share the face of points 1, 2 and 3.
const std::string kPoints = "POINTS 5 float\n0 0 0 1 0 0 0 1 0 0 0 1 1 1 1\n";

TEST(MeshFileReader, AcceptsWholeGridsAndRefusesTheRest)
{
  const std::string v4 = "# vtk DataFile Version 4.2\nm\nASCII\nDATASET UNSTRUCTURED_GRID\n" + kPoints;
  const std::string v5 = "# vtk DataFile Version 5.1\nm\nASCII\nDATASET UNSTRUCTURED_GRID\n" + kPoints;
  // In a legacy list each cell's ids follow their count, so two cells of four ids take 2 * 5 = 10
  // numbers; a first count of 9 uses up all 10 and leaves nothing for cell 1. In the 5.1 form,
  // offsets 0 4 8 split eight ids into two cells. The binary points need 5 * 3 * 8 = 120 bytes but
  // get 100, so they run into the CELLS line. In the cut field data only one of two announced
  // arrays is there, and the POINTS line is taken for the second.
  const struct
  {
    const char * name;
    std::string  file;
    std::string  message; // empty: accepted
  } cases[] = {
    { "legacy cells", v4 + "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\n", "" },
    // Field data before the points, as VTK's writer puts a grid's own, are
    // passed over; data sections after the cells are left out of the reading,
    // damaged or not.
    { "field data first",
      "# vtk DataFile Version 4.2\nm\nASCII\nDATASET UNSTRUCTURED_GRID\nFIELD FieldData 2\nname 1 2 int\n7 8\n"
      "time 1 1 double\n0.5\n" +
        kPoints + "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\n",
      "" },
    { "field data first, cut short",
      "# vtk DataFile Version 4.2\nm\nASCII\nDATASET UNSTRUCTURED_GRID\nFIELD FieldData 2\nname 1 2 int\n7 8\n" +
        kPoints + "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\n",
      "its FIELD array \"POINTS\" has no size" },
    { "damaged field data after the cells",
      v4 + "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\nFIELD FieldData 1\n",
      "" },
    { "offsets and connectivity",
      v5 + "CELLS 3 8\nOFFSETS vtktypeint64\n0 4 8\nCONNECTIVITY vtktypeint64\n0 1 2 3 1 2 3 4\nCELL_TYPES 2\n10\n10\n",
      "" },
    { "point id beyond the points", v4 + "CELLS 1 5\n4 0 1 2 7\nCELL_TYPES 1\n10\n", "cell 0 names point 7 of 5" },
    { "non-finite point",
      "# vtk DataFile Version 4.2\nm\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 4 float\nnan 0 0 1 0 0 0 1 0 0 0 1\n"
      "CELLS 1 5\n4 0 1 2 3\nCELL_TYPES 1\n10\n",
      "Cannot read the mesh " },
    { "more points than the file holds",
      v4.substr(0, v4.find("POINTS")) + "POINTS 99999999 float\n",
      "announces 99999999" },
    // Found by fuzzing: VTK's reader writes past its buffer when the counts
    // of a legacy cell list do not use it up exactly, dereferences a missing
    // cell list for CELL_TYPES, after a second POINTS section, or when the
    // data of a section swallow the next keyword or fall short of it, and
    // for a polyhedron without faces; and takes a version it cannot parse for
    // a legacy one.
    { "legacy counts beyond the list size",
      v4 + "CELLS 2 10\n9 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\n",
      "cell 1 does not fit the cell list" },
    { "legacy list longer than its cells",
      v4 + "CELLS 0 5\n4 0 1 2 3\nCELL_TYPES 0\n",
      "its 0 cells take 0 numbers of the 5" },
    { "a second points section",
      v4 + "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\n" + kPoints + "CELL_TYPES 2\n10\n10\n",
      "it has more than one POINTS section" },
    { "no cells at all", v4, "it lacks a POINTS, CELLS or CELL_TYPES section" },
    { "cell types without cells", v4 + "CELL_TYPES 2\n10\n10\n", "announces 2 cell types for 0 cells" },
    { "binary points overlapping the next section",
      "# vtk DataFile Version 5.1\nm\nBINARY\nDATASET UNSTRUCTURED_GRID\nPOINTS 5 double\n" + std::string(100, '\0') +
        "\nCELLS 3 8\nOFFSETS vtktypeint64\n" + std::string(24, '\0') + "\nCONNECTIVITY vtktypeint64\n" +
        std::string(64, '\0') + "\nCELL_TYPES 2\n" + std::string(8, '\0') + "\n",
      "where a POINTS, CELLS or CELL_TYPES section should start" },
    { "ASCII points one number short",
      "# vtk DataFile Version 5.1\nm\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 5 float\n0 0 0 1 0 0 0 1 0 0 0 1 1 1 "
      "FIELD FieldData 1\nCELLS 3 8\nOFFSETS vtktypeint64\n0 4 8\nCONNECTIVITY vtktypeint64\n0 1 2 3 1 2 3 4\n"
      "CELL_TYPES 2\n10\n10\n",
      "its POINTS data hold \"FIELD\" where number 15 of 15 belongs" },
    { "polyhedron without faces",
      v4 + "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n42\n",
      "cell 1 has the cell type 42" },
    { "unreadable version",
      "# vtk DataFile Version 5v.\nm\nASCII\nDATASET UNSTRUCTURED_GRID\n" + kPoints,
      "has no version number" },
  };
  ScratchDirectory dir;
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "mesh.vtk";
    std::ofstream(path, std::ios::binary) << c.file;
    std::string message;
    try
    {
      // Every accepted case holds two cells. A refused one throws inside ReadMeshFile, before the
      // count is compared.
      EXPECT_EQ(vexa::ReadMeshFile(path)->GetNumberOfCells(), 2);
    }
    catch (const vexa::Exception & e)
    {
      message = e.what();
    }
    if (c.message.empty())
    {
      EXPECT_EQ(message, "");
    }
    else
    {
      // Refused cases must name the file as well as the reason. A damaged mesh that is read
      // without an exception leaves message empty and fails here.
      EXPECT_NE(message.find("Cannot read the mesh " + path), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

vexa::FloatImageType::Pointer
Volume(unsigned int n)
{
  auto                           image = vexa::FloatImageType::New();
  vexa::FloatImageType::SizeType size = { { n, n, n } };
  image->SetRegions(size);
  image->Allocate();
  float * v = image->GetBufferPointer();
  // Incompressible values, so that the file needs about its full size.
  unsigned int state = 12345;
  for (std::size_t i = 0; i < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and the same on every
    // call.
    state = state * 1103515245u + 12345u;
    // The shift leaves 24 bits, which a float holds exactly.
    v[i] = static_cast<float>(state >> 8);
  }
  return image;
}

// Several threads write at once; each file arrives whole under its name and
// no temporary stays behind.
TEST(AtomicWrites, ConcurrentWritesEachArriveWhole)
{
  ScratchDirectory                    dir;
  const vexa::FloatImageType::Pointer image = Volume(24);
  // Written before any thread starts, so that the registration is over when the writers run side
  // by side; it also adds one file to the final count.
  vexa::WriteImage(dir / "first.mha", image.GetPointer()); // registers the IO factories
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
  {
    // t is captured by value because the loop changes it while the threads run. The directory and
    // the image are shared by reference and must outlive the joins below.
    threads.emplace_back([&, t]
                         { vexa::WriteImage(dir / ("image" + std::to_string(t) + ".mha"), image.GetPointer()); });
  }
  for (std::thread & t : threads)
  {
    // The directory may be listed only after all the joins: a write still under way could show its
    // temporary.
    t.join();
  }
  for (const auto & entry : std::filesystem::directory_iterator(dir.Path()))
  {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(entry.path().filename().string().rfind(".partial-", 0), std::string::npos);
    EXPECT_NO_THROW(vexa::CheckMetaImageFile(entry.path().string()));
  }
  // Eight files from the threads and first.mha make nine; the empty braces stand for the end
  // iterator.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 9);
}

// A write that does not fit leaves neither a partial file under its name nor
// a temporary, and an older file of that name stays as it was.
TEST(AtomicWrites, FullDiskLeavesTheOldFile)
{
  ScratchDirectory  dir;
  const std::string disk = dir / "disk";
  std::filesystem::create_directory(disk);
  // A file system of 64 KiB gives a disk that really fills up. The checks after the mount are
  // EXPECTs, so that a failed one does not return before the unmount at the end.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
  {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const std::string path = disk + "/image.mha";
  // 4 * 4 * 4 floats are 256 bytes, which fit beside the header and become the older file.
  vexa::WriteImage(path, Volume(4).GetPointer());
  const auto  before = std::filesystem::file_size(path);
  std::string message;
  try
  {
    // 40 * 40 * 40 floats are 256000 bytes, far beyond the 65536 of the disk, and the values
    // hardly compress.
    vexa::WriteImage(path, Volume(40).GetPointer());
  }
  catch (const std::runtime_error & e)
  {
    message = e.what();
  }
  // The whole text is compared, so the system's own reason for the failure has to reach the
  // caller.
  EXPECT_EQ(message, "Can not write " + path + ": No space left on device");
  EXPECT_EQ(std::filesystem::file_size(path), before);
  // The one entry is the older file; a temporary left behind would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk), {}), 1);
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(StartUpChecks, OutputNamesMustFitTheFileSystem)
{
  ScratchDirectory  dir;
  const std::string path = dir.Path() + "/";
  EXPECT_NO_THROW(vexa::CheckOutputDirectory(path, std::string(200, 'n')));
  try
  {
    // The message speaks of 256 characters for a name of 233, so the longest ending adds 23. A
    // name of 200 comes to 223 and fits, and 232 would reach the limit of 255 exactly.
    vexa::CheckOutputDirectory(path, std::string(233, 'n'));
    // ADD_FAILURE records the failure and goes on, so the directory is still checked for leftovers
    // below.
    ADD_FAILURE() << "a name of 233 characters was accepted";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_NE(std::string(e.what()).find("have 256 characters, more than the 255 that " + path + " allows"),
              std::string::npos)
      << e.what();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0); // the probe is gone
}

} // namespace
