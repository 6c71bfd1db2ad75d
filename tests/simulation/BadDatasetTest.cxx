/*
 * Checks that the simulation refuses a damaged dataset: a case spoils one input, and the run must
 * then fail with a given message, end its log at a given step and leave exactly the listed output
 * files. Cases() is the table of damages and expectations; Runs() turns it into one request per
 * case, executes them once and keeps the results by case name; the test walks the same table to
 * compare. The helpers edit the files on disk, as header text, as raw bytes or through the image
 * reader, depending on what has to be wrong.
 */
#include "SimulationRuns.h"
#include "Volume.h"

#include "common/ImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>

namespace vexa
{
namespace simulation
{
namespace
{

// std::filesystem::remove returns false when there was nothing to delete. That is turned into an
// exception here, because a case built on a misspelt or renamed file would otherwise run on an
// undamaged dataset.
void
Remove(const std::string & path)
{
  if (!std::filesystem::remove(path))
  {
    throw std::runtime_error("cannot remove " + path);
  }
}

// Moves the volume's origin by one voxel along the axis: the header is text,
// and the data follow it, so only the Offset line changes.
void
ShiftByOneVoxel(const std::string & path, unsigned int axis)
{
  const MetaImageHeader header = ReadMetaImageHeader(path);
  std::vector<double>   offset = header.Numbers("Offset");
  // The step is the spacing along the same axis: with an offset of -90 and a spacing of 4 the new
  // offset is -86. The at() calls throw if the axis is out of range.
  offset.at(axis) += header.Numbers("ElementSpacing").at(axis);
  std::string                  file = ReadFile(path);
  // The line breaks on both sides make the search match the whole line, not the tail of another
  // key or the start of a longer value. Offset therefore cannot be the first line of the header.
  const std::string            old = "\nOffset = " + header.Text("Offset") + "\n";
  const std::string::size_type at = file.find(old);
  if (at == std::string::npos)
  {
    throw std::runtime_error("no Offset line in " + path);
  }
  std::ostringstream line;
  line << "\nOffset = " << offset[0] << " " << offset[1] << " " << offset[2] << "\n";
  file.replace(at, old.size(), line.str());
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before anyone reads it. Binary mode keeps the voxel bytes after the header
  // unchanged.
  std::ofstream(path, std::ios::binary) << file;
}

// A MetaImage file as its header text (through the ElementDataFile line) and
// the data that follow.
std::pair<std::string, std::string>
SplitMetaImage(const std::string & path)
{
  const std::string            file = ReadFile(path);
  const std::string::size_type line = file.find("ElementDataFile = ");
  // If the key was not found, this search starts at npos and yields npos too, so the check below
  // covers both failures.
  const std::string::size_type end = file.find('\n', line);
  if (line == std::string::npos || end == std::string::npos)
  {
    throw std::runtime_error("no ElementDataFile line in " + path);
  }
  // The line break after ElementDataFile belongs to the header, so the second part starts at the
  // first data byte and header + data gives back the original file. The second part is empty when
  // the data are in another file.
  return { file.substr(0, end + 1), file.substr(end + 1) };
}

// The header with the line of key set to value (added before ElementDataFile
// when absent), or removed when value is empty.
std::string
WithField(std::string header, const std::string & key, const std::string & value)
{
  // The leading line break ties the match to the start of a line, so looking for "CompressedData"
  // cannot hit a longer key that ends the same way. A key on the very first line is not found.
  const std::string            start = "\n" + key + " = ";
  const std::string::size_type at = header.find(start);
  const std::string            line = value.empty() ? std::string("\n") : start + value + "\n";
  if (at != std::string::npos)
  {
    // The replaced range runs from the line break before the key through the one that ends its
    // line. For "\nNDims = 3\n" and the value 0 it becomes "\nNDims = 0\n"; for an empty value it
    // shrinks to a single "\n", which keeps the neighbouring lines apart.
    header.replace(at, header.find('\n', at + 1) + 1 - at, line);
  }
  else
  {
    // The insertion point already has a line break after it, so the last one of the new line is
    // cut off. Removing a key that is absent inserts an empty string and changes nothing.
    header.insert(header.find("\nElementDataFile = "), line.substr(0, line.size() - 1));
  }
  return header;
}

// Changes one header field and keeps the data bytes as they were, so header and data may
// contradict each other, which is what the cases need. Both parts are in memory before the file is
// opened for writing, since opening truncates it.
void
EditHeader(const std::string & path, const std::string & key, const std::string & value)
{
  const auto [header, data] = SplitMetaImage(path);
  std::ofstream(path, std::ios::binary) << WithField(header, key, value) << data;
}

// The labels stored uncompressed in a data file of their own beside the
// header, keeping only the given share of their bytes.
void
MoveLabelsToDataFile(const std::string & dataset, const std::string & dataFile, double share)
{
  const std::string             path = dataset + "/labels.mha";
  const LabelImageType::Pointer labels = ReadLabelImage(path);
  // The pixel count serves as the byte count because a label takes one byte.
  const std::size_t             bytes = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  // The labels have to be read before this header is written back: afterwards labels.mha no longer
  // contains any voxel data.
  std::string                   header = SplitMetaImage(path).first;
  // The compressed size goes away together with the compression flag, since the new file holds
  // plain bytes.
  header = WithField(
    WithField(WithField(header, "CompressedData", "False"), "CompressedDataSize", ""), "ElementDataFile", dataFile);
  std::ofstream(path, std::ios::binary) << header;
  // A share of 1.0 writes all the voxels, 0.5 only the first half, while DimSize in the header
  // still announces the full volume. A fraction of a byte is dropped.
  std::ofstream(dataset + "/" + dataFile, std::ios::binary)
    .write(reinterpret_cast<const char *>(labels->GetBufferPointer()),
           static_cast<std::streamsize>(static_cast<double>(bytes) * share));
}

// Changes a single voxel by reading and rewriting the whole image, so the file stays well formed
// and the value is its only defect. The index must lie inside the image, because SetPixel does not
// check it.
template<typename TImage>
void
SetVoxel(const std::string & path, const typename TImage::IndexType & index, typename TImage::PixelType value)
{
  typename TImage::Pointer image;
  // The choice has to be made at compile time: the two readers return different pointer types, and
  // a plain if would have to compile both assignments for each TImage.
  if constexpr (std::is_same_v<TImage, LabelImageType>)
  {
    image = ReadLabelImage(path);
  }
  else
  {
    image = ReadFloatImage(path);
  }
  image->SetPixel(index, value);
  WriteImage(path, image.GetPointer());
}

// The count after keyword in the mesh file changed by delta.
void
ChangeMeshCount(const std::string & dataset, const std::string & keyword, long long delta)
{
  const std::string            path = dataset + "/mesh.vtk";
  std::string                  file = ReadFile(path);
  // Two characters are skipped besides the keyword, the line break before it and the space after
  // it. In "\nCELLS 120 600" that leads to the 1 of 120.
  const std::string::size_type at = file.find("\n" + keyword + " ") + keyword.size() + 2;
  // The count ends at a space when another number follows on the line, and at a line break when it
  // is the last one. Only this number is replaced, so the mesh data no longer match it.
  const std::string::size_type end = file.find_first_of(" \n", at);
  file.replace(at, end - at, std::to_string(std::stoll(file.substr(at, end - at)) + delta));
  std::ofstream(path, std::ios::binary) << file;
}

// One way to damage a dataset, together with everything the run must show afterwards.
struct BadDataset
{
  // Must be unique, because the results are looked up by it.
  std::string                              name;
  // Gets the dataset directory without a trailing slash and alters the files there in place.
  std::function<void(const std::string &)> change;
  std::string                              message; // part of standard error; "<dataset>" stands for its directory
  // The complete log line including its line break, since the test examines what comes directly
  // after it.
  std::string                              lastStep;
  // Appended to the dataset name. The .xml and .log files are expected in every case and are not
  // listed here.
  std::vector<std::string>                 outputs; // suffixes written before the failure
};

// Built on the first call and kept for the whole program, so Runs() and the test see the same
// list. The expected outputs follow the order of the stages: cases that fail on the mesh, labels,
// probabilities or seed leave no _seed.mha, those that fail on tensors or textures do.
const std::vector<BadDataset> &
Cases()
{
  static const std::vector<BadDataset> cases = {
    { "missing-texture",
      [](const std::string & d) { Remove(d + "/textures/gad_6.mha"); },
      "Could not create IO object for reading file <dataset>/textures/gad_6.mha",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "missing-grey-matter-map",
      [](const std::string & d) { Remove(d + "/p_gray.mha"); },
      "lacks readable probability maps (p_gray.mha)",
      "Reading anatomical probabilities...\n",
      {} },
    // The last map: without it the seed would be cleaned against fewer maps.
    { "missing-vessel-map",
      [](const std::string & d) { Remove(d + "/p_vessel.mha"); },
      "lacks readable probability maps (p_vessel.mha)",
      "Reading anatomical probabilities...\n",
      {} },
    { "shifted-grey-matter-map",
      [](const std::string & d) { ShiftByOneVoxel(d + "/p_gray.mha", 0); },
      "<dataset>/p_gray.mha is not on the grid of <dataset>/labels.mha",
      "Reading anatomical probabilities...\n",
      {} },
    { "shifted-seed",
      [](const std::string & d) { ShiftByOneVoxel(d + "/seed.mha", 2); },
      "<dataset>/seed.mha is not on the grid of <dataset>/labels.mha",
      "Reading tumor seed image...\n",
      {} },
    { "shifted-tensors",
      [](const std::string & d) { ShiftByOneVoxel(d + "/dti.mha", 1); },
      "<dataset>/dti.mha is not on the grid of <dataset>/labels.mha",
      "Reading diffusion tensor image...\n",
      { "_seed.mha" } },
    // A copy cut short: MetaImage's reader itself would only warn.
    { "truncated-texture",
      [](const std::string & d)
      {
        const std::string              path = d + "/textures/t1_4.mha";
        // The data are at the end of the file, so the header stays intact and still promises the
        // full size.
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
      },
      "Could not read <dataset>/textures/t1_4.mha: its image data ends after ",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "truncated-tensors",
      [](const std::string & d)
      {
        const std::string              path = d + "/dti.mha";
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
      },
      "Could not read <dataset>/dti.mha: its image data ends after ",
      "Reading diffusion tensor image...\n",
      { "_seed.mha" } },
    { "shifted-texture",
      [](const std::string & d) { ShiftByOneVoxel(d + "/textures/t2_3.mha", 1); },
      "<dataset>/textures/t2_3.mha is not on the grid of <dataset>/labels.mha",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    // Headers that crashed or hung the image reader, and data it would have
    // read silently although they are not what the header says.
    { "labels-ndims-0",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "NDims", "0"); },
      "Could not read <dataset>/labels.mha: NDims is \"0\", a volume needs 3",
      "Reading voxel labels...\n",
      {} },
    { "labels-ndims-minus-1",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "NDims", "-1"); },
      "Could not read <dataset>/labels.mha: NDims is \"-1\"",
      "Reading voxel labels...\n",
      {} },
    { "labels-negative-size",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "DimSize", "-1 55 46"); },
      "Could not read <dataset>/labels.mha: DimSize \"-1 55 46\" is not three sizes",
      "Reading voxel labels...\n",
      {} },
    { "labels-huge-size",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "DimSize", "100000 100000 100000"); },
      "Could not read <dataset>/labels.mha: DimSize \"100000 100000 100000\" is not three sizes",
      "Reading voxel labels...\n",
      {} },
    { "labels-spacing-0",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "ElementSpacing", "0 4 4"); },
      "Could not read <dataset>/labels.mha: ElementSpacing \"0 4 4\" is not three positive finite spacings",
      "Reading voxel labels...\n",
      {} },
    { "labels-singular-direction",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "TransformMatrix", "1 0 0 1 0 0 0 0 1"); },
      "Could not read <dataset>/labels.mha: TransformMatrix \"1 0 0 1 0 0 0 0 1\" is not an invertible direction",
      "Reading voxel labels...\n",
      {} },
    { "labels-as-float",
      [](const std::string & d) { EditHeader(d + "/labels.mha", "ElementType", "MET_FLOAT"); },
      "Could not read <dataset>/labels.mha: it holds MET_FLOAT with 1 channel(s), where the image must be MET_UCHAR",
      "Reading voxel labels...\n",
      {} },
    { "labels-from-etc-passwd",
      [](const std::string & d)
      {
        const std::string              path = d + "/labels.mha";
        // The voxel data are dropped and only the header is written back. The named file exists on
        // a usual Unix system, so the refusal must come from the form of the name, not from a
        // failed open.
        const std::string              header = SplitMetaImage(path).first;
        std::ofstream(path, std::ios::binary)
          << WithField(WithField(header, "CompressedData", "False"), "ElementDataFile", "/etc/passwd");
      },
      "Could not read <dataset>/labels.mha: ElementDataFile \"/etc/passwd\" is not the name of a file in the directory "
      "of the header",
      "Reading voxel labels...\n",
      {} },
    { "labels-data-file-is-a-directory",
      [](const std::string & d)
      {
        // This call makes the header point to labels.raw and creates that file. It has to be
        // removed before a directory can take its name.
        MoveLabelsToDataFile(d, "labels.raw", 1.0);
        std::filesystem::remove(d + "/labels.raw");
        std::filesystem::create_directory(d + "/labels.raw");
      },
      "Could not read <dataset>/labels.mha: its data file <dataset>/labels.raw is not a regular file",
      "Reading voxel labels...\n",
      {} },
    { "labels-data-file-cut-in-half",
      [](const std::string & d) { MoveLabelsToDataFile(d, "labels.raw", 0.5); },
      "Could not read <dataset>/labels.mha: its image data ends after ",
      "Reading voxel labels...\n",
      {} },
    { "labels-header-without-line-breaks",
      [](const std::string & d) { std::ofstream(d + "/labels.mha") << std::string(100000, 'a'); },
      "Could not read <dataset>/labels.mha: its header is longer than 65536 bytes",
      "Reading voxel labels...\n",
      {} },
    { "labels-code-10",
      [](const std::string & d) {
        // 10 is the first code above the accepted range, so the case tests the upper limit itself.
        SetVoxel<LabelImageType>(d + "/labels.mha", { { 3, 4, 5 } }, 10);
      },
      "<dataset>/labels.mha: voxel (3, 4, 5) holds the label code 10; the known codes are 0 to 9",
      "Reading voxel labels...\n",
      {} },
    { "white-matter-half-compressed-block",
      [](const std::string & d)
      {
        const std::string              path = d + "/p_white.mha";
        const auto [header, data] = SplitMetaImage(path);
        // The header is given the length of the shortened block, so the declared and the actual
        // size agree. The damage shows only when the stream ends before all voxels are inflated.
        const std::string              half = data.substr(0, data.size() / 2);
        std::ofstream(path, std::ios::binary)
          << WithField(header, "CompressedDataSize", std::to_string(half.size())) << half;
      },
      "Could not read <dataset>/p_white.mha: its compressed image data ends after inflating to ",
      "Reading anatomical probabilities...\n",
      {} },
    { "white-matter-nan",
      [](const std::string & d) {
        SetVoxel<FloatImageType>(d + "/p_white.mha", { { 20, 30, 20 } }, NAN);
      },
      "Could not read <dataset>/p_white.mha: voxel (20, 30, 20) holds nan",
      "Reading anatomical probabilities...\n",
      {} },
    { "seed-outside-the-brain",
      [](const std::string & d)
      {
        const std::string              path = d + "/seed.mha";
        const LabelImageType::Pointer  seed = ReadLabelImage(path);
        // One voxel is set again in the corner of the volume, so the seed is not empty but has
        // nothing inside the brain.
        seed->FillBuffer(0);
        seed->SetPixel({ { 0, 0, 0 } }, 1);
        WriteImage(path, seed.GetPointer());
      },
      "The tumor seed <dataset>/seed.mha has no voxel inside the brain",
      "Reading tumor seed image...\n",
      {} },
    { "tensors-nan",
      [](const std::string & d) {
        SetVoxel<FloatImageType>(d + "/dti.mha", { { 20, 30, 100 } }, NAN);
      },
      "Could not read <dataset>/dti.mha: voxel (20, 30, 100) holds nan",
      "Reading diffusion tensor image...\n",
      { "_seed.mha" } },
    { "tensors-endless-file",
      [](const std::string & d)
      {
        // The old file must go first, as a link cannot be created over an existing path. /dev/zero
        // delivers bytes without end, so a reader that waits for the end of the file would never
        // return.
        std::filesystem::remove(d + "/dti.mha");
        std::filesystem::create_symlink("/dev/zero", d + "/dti.mha");
      },
      "Could not read <dataset>/dti.mha: it is not a regular file",
      "Reading diffusion tensor image...\n",
      { "_seed.mha" } },
    { "enhancing-texture-nan",
      [](const std::string & d) {
        SetVoxel<FloatImageType>(d + "/textures/gad_6.mha", { { 1, 2, 3 } }, NAN);
      },
      "Could not read <dataset>/textures/gad_6.mha: voxel (1, 2, 3) holds nan",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "background-texture-infinite",
      [](const std::string & d) {
        SetVoxel<FloatImageType>(d + "/textures/t1_bg.mha", { { 0, 0, 0 } }, INFINITY);
      },
      "Could not read <dataset>/textures/t1_bg.mha: voxel (0, 0, 0) holds inf",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "texture-compressed-size-100",
      [](const std::string & d) { EditHeader(d + "/textures/t2_bg.mha", "CompressedDataSize", "100"); },
      "Could not read <dataset>/textures/t2_bg.mha: its compressed image data has ",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "texture-damaged-zlib-stream",
      [](const std::string & d)
      {
        const std::string              path = d + "/textures/flair_2.mha";
        auto [header, data] = SplitMetaImage(path);
        // XOR with a nonzero value changes each of the 64 bytes but not the length, so the
        // compressed size in the header still fits and only the content of the stream is wrong.
        // The data must be at least 128 bytes long, or the loop would run past their end.
        for (std::size_t i = data.size() / 2; i < data.size() / 2 + 64; ++i)
        {
          data[i] = static_cast<char>(data[i] ^ 0x5a);
        }
        std::ofstream(path, std::ios::binary) << header << data;
      },
      "Could not read <dataset>/textures/flair_2.mha: its compressed image data ",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "mesh-nan-point",
      [](const std::string & d)
      {
        const std::string              path = d + "/mesh.vtk";
        std::string                    file = ReadFile(path);
        // The inner search stops at the line break before POINTS, and the + 1 steps over it so
        // that the outer search finds the end of that line. The byte after it is the first of the
        // binary coordinates.
        const std::string::size_type   at = file.find('\n', file.find("\nPOINTS ") + 1) + 1;
        // Binary data in a legacy VTK file are big-endian, so these eight bytes form a NaN as the
        // x coordinate of point 0. The explicit length is needed: without it the string would end
        // at the first zero byte, after two characters.
        file.replace(at, 8, std::string("\x7f\xf8\0\0\0\0\0\0", 8));
        std::ofstream(path, std::ios::binary) << file;
      },
      "Cannot read the mesh <dataset>/mesh.vtk: point 0 is (nan, ",
      "Reading VTK mesh...\n",
      {} },
    { "mesh-cell-count-beyond-the-file",
      [](const std::string & d) { ChangeMeshCount(d, "CELLS", 1000000000); },
      "Cannot read the mesh <dataset>/mesh.vtk: its CELLS line announces ",
      "Reading VTK mesh...\n",
      {} },
    { "mesh-cell-types-one-short",
      [](const std::string & d) { ChangeMeshCount(d, "CELL_TYPES", -1); },
      "Cannot read the mesh <dataset>/mesh.vtk: it announces ",
      "Reading VTK mesh...\n",
      {} },
  };
  return cases;
}

// The runs are started on the first call and their results shared by all later ones, so looking up
// a result in the loop of the test costs no further run.
const std::map<std::string, RunResult> &
Runs()
{
  static const std::map<std::string, RunResult> runs = []
  {
    std::vector<RunRequest> requests;
    for (const BadDataset & c : Cases())
    {
      requests.push_back({ c.name, {}, c.change, {} });
    }
    return RunConcurrently(requests);
  }();
  return runs;
}

// Puts the real directory in for each marker, since some messages name two files. The text is
// passed by value, so the table keeps its markers.
std::string
WithDataset(std::string text, const std::string & dataset)
{
  const std::string marker = "<dataset>";
  for (std::string::size_type at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
  {
    text.replace(at, marker.size(), dataset);
    // The search resumes behind the inserted path: "<dataset>/a" with "/tmp/x" becomes "/tmp/x/a"
    // and goes on at position 6. A path that contained the marker itself would otherwise be
    // replaced again without end.
    at += dataset.size();
  }
  return text;
}

// The run stops at the bad file with a message naming it and exit value -1;
// nothing of the later stages is written.
TEST(BadDataset, RefusedWithAMessage)
{
  for (const BadDataset & c : Cases())
  {
    SCOPED_TRACE(c.name);
    const RunResult & r = Runs().at(c.name);
    // The system passes on only the low eight bits of an exit value, so -1 arrives as 255.
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_NE(r.err.find(WithDataset(c.message, r.datasetDirectory)), std::string::npos) << r.err;

    const std::string            log = ReadFile(r.outputDirectory + "/kelvane_" + r.datasetName + ".log");
    // Searching from the end finds the last occurrence, so whatever follows it is really the tail
    // of the log.
    const std::string::size_type step = log.rfind(c.lastStep);
    // This has to be an ASSERT, because the position is used below and npos would give a
    // meaningless substring. It ends the whole test, so the remaining cases are not checked after
    // such a failure.
    ASSERT_NE(step, std::string::npos) << log;
    // Nothing but a failure location follows the step that met the bad file.
    const std::string rest = log.substr(step + c.lastStep.size());
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_TRUE(rest.empty() || rest.rfind("vexa::Exception, in ", 0) == 0) << rest;

    std::vector<std::string> expected = { r.datasetName + ".xml", "kelvane_" + r.datasetName + ".log" };
    for (const std::string & suffix : c.outputs)
    {
      expected.push_back(r.datasetName + suffix);
    }
    // Vectors are compared element by element, so the names must be in the order in which
    // ListFiles returns them. An extra file fails the comparison just as a missing one does.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFiles(r.outputDirectory), expected);
  }
}

} // namespace
} // namespace simulation
} // namespace vexa
