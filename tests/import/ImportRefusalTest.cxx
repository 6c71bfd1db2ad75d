// Every input the importer cannot use is refused before anything is written,
// with a message that starts with the file at fault and says why.
#include "ImportFixtures.h"

#include "common/ImageOnGrid.h"
#include "support/ScratchDirectory.h"
#include "tools/import/DatasetImporter.h"

#include <gtest/gtest.h>
#include <itkImageFileWriter.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace vexa
{
namespace import_test
{
namespace
{

// Writes a constant image with n voxels along each axis. Only the 4-D form uses the volumes
// argument, as the length of its last axis; the 2-D form ignores it.
template<unsigned int D>
void
WriteVolumes(const std::string & fileName, unsigned int n, unsigned int volumes, float value)
{
  using ImageType = itk::Image<float, D>;
  auto                         image = ImageType::New();
  typename ImageType::SizeType size;
  size.Fill(n);
  if (D == 4)
  {
    // The index is D - 1 rather than 3 because this branch is compiled for D = 2 as well, where
    // index 3 would be out of range.
    size[D - 1] = volumes;
  }
  image->SetRegions(size);
  image->Allocate();
  image->FillBuffer(value);
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
}

// A small skull-stripped scan: a ball of 1 in a cube of 0.
void
WriteBall(const std::string & fileName, float inside, float outside)
{
  FloatImageType::Pointer image = MakeVolume(12, 2.0, false);
  const std::size_t       n = image->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    // The buffer runs fastest along x, so i splits into i % 12, (i / 12) % 12 and i / 144; these
    // constants must follow the size given to MakeVolume. The centre is 5.5, midway between 0 and
    // 11. Index 929 is voxel (5, 5, 6), at squared distance 0.75, hence inside. The ball reaches
    // indices 1 to 10 on each axis, so the outermost layer always holds the outside value.
    const double x = double(i % 12) - 5.5;
    const double y = double((i / 12) % 12) - 5.5;
    const double z = double(i / 144) - 5.5;
    image->GetBufferPointer()[i] = x * x + y * y + z * z < 25.0 ? inside : outside;
  }
  WriteFloat(fileName, image);
}

FloatImageType::Pointer
OneSlice()
{
  auto                     image = FloatImageType::New();
  FloatImageType::SizeType size;
  size.Fill(12);
  // The image type stays three-dimensional; only the depth of 1 makes this volume flat.
  size[2] = 1;
  image->SetRegions(size);
  image->Allocate(true);
  return image;
}

// One refusal: how to set up the faulty input, and what the resulting message must contain.
struct Case
{
  // Shown by SCOPED_TRACE, so a failed check tells which row of the table it came from.
  const char * name;
  // Writes the inputs into the directory and names them.
  std::function<void(const std::string &, ImportInputs &)> prepare;
  // The file the message must start with, relative to the directory.
  const char * file;
  // Looked for anywhere in the message, so the wording around it may change freely.
  const char * reason;
};

TEST(ImportRefusal, NamesTheFileAndTheReason)
{
  const Case cases[] = {
    { "missing T1",
      [](const std::string & d, ImportInputs & in) { in.t1 = d + "/none.nii.gz"; },
      "none.nii.gz",
      "unreadable" },
    { "T1 that is no image",
      [](const std::string & d, ImportInputs & in)
      {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the importer opens it.
        std::ofstream(d + "/text.mha") << "ObjectType = Image\nNDims = banana\n";
        in.t1 = d + "/text.mha";
      },
      "text.mha",
      "unreadable" },
    { "2-D T1",
      [](const std::string & d, ImportInputs & in)
      {
        WriteVolumes<2>(d + "/flat.mha", 12, 1, 1.0f);
        in.t1 = d + "/flat.mha";
      },
      "flat.mha",
      "not a 3-D" },
    { "T1 of one slice",
      [](const std::string & d, ImportInputs & in)
      {
        WriteFloat(d + "/slice.nii.gz", OneSlice());
        in.t1 = d + "/slice.nii.gz";
      },
      "slice.nii.gz",
      "not a 3-D" },
    { "T1 series of several volumes",
      [](const std::string & d, ImportInputs & in)
      {
        // The three volumes lie along the fourth axis, and the expected message counts them as
        // values per voxel.
        WriteVolumes<4>(d + "/series.nii.gz", 8, 3, 1.0f);
        in.t1 = d + "/series.nii.gz";
      },
      "series.nii.gz",
      "3 values per voxel" },
    { "empty mask",
      [](const std::string & d, ImportInputs & in)
      {
        WriteBall(d + "/t1.mha", 100.0f, 0.0f);
        // Equal inside and outside values make the whole mask 0. The T1 beside it has a proper
        // ball, so the mask is the only fault.
        WriteBall(d + "/mask.mha", 0.0f, 0.0f);
        in.t1 = d + "/t1.mha";
        in.mask = d + "/mask.mha";
        in.skullStripped = false;
      },
      "mask.mha",
      "empty" },
    { "skull-stripped T1 without brain",
      [](const std::string & d, ImportInputs & in)
      {
        WriteBall(d + "/t1.mha", 0.0f, 0.0f);
        in.t1 = d + "/t1.mha";
        in.skullStripped = true;
      },
      "t1.mha",
      "no brain voxel" },
    { "tissue maps adding up to 2",
      [](const std::string & d, ImportInputs & in)
      {
        WriteBall(d + "/t1.mha", 100.0f, 0.0f);
        // Inside the ball the maps sum to 1 + 1 + 0 = 2. The message is expected to name the first
        // map in the list.
        WriteBall(d + "/gm.mha", 1.0f, 0.0f);
        WriteBall(d + "/wm.mha", 1.0f, 0.0f);
        WriteBall(d + "/csf.mha", 0.0f, 0.0f);
        in.t1 = d + "/t1.mha";
        in.tissue = { d + "/gm.mha", d + "/wm.mha", d + "/csf.mha" };
        in.skullStripped = false;
      },
      "gm.mha",
      "do not add up to about 1" },
    { "tensor image of five volumes",
      [](const std::string & d, ImportInputs & in)
      {
        WriteBall(d + "/t1.mha", 100.0f, 0.0f);
        // Five volumes are one short of the six distinct elements of a symmetric 3 x 3 tensor.
        WriteVolumes<4>(d + "/dti.nii.gz", 12, 5, 1e-3f);
        in.t1 = d + "/t1.mha";
        in.skullStripped = true;
        in.dti = d + "/dti.nii.gz";
      },
      "dti.nii.gz",
      "5 components per voxel, where 6 are needed" },
    { "scalar tensor image",
      [](const std::string & d, ImportInputs & in)
      {
        WriteBall(d + "/t1.mha", 100.0f, 0.0f);
        WriteBall(d + "/dti.mha", 1e-3f, 0.0f);
        in.t1 = d + "/t1.mha";
        in.skullStripped = true;
        in.dti = d + "/dti.mha";
      },
      "dti.mha",
      "1 components per voxel, where 6 are needed" },
    { "malformed tract table",
      [](const std::string & d, ImportInputs & in)
      {
        WriteBall(d + "/t1.mha", 100.0f, 0.0f);
        WriteBall(d + "/atlas.mha", 4.0f, 0.0f);
        std::ofstream(d + "/table.txt") << "4 1 0 0 M\n5 1 0 0 X\n";
        in.t1 = d + "/t1.mha";
        in.skullStripped = true;
        in.tractAtlas = d + "/atlas.mha";
        in.tractDirections = d + "/table.txt";
      },
      "table.txt line 2",
      "expected \"label x y z side\"" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    vexa_test::ScratchDirectory scratch("import-refusal");
    ImportInputs                inputs;
    // Set before prepare runs, so a case can override it; the cases that leave it alone are
    // imported as skull-stripped.
    inputs.skullStripped = true;
    c.prepare(scratch.Path(), inputs);
    DatasetImporter importer;
    importer.SetInputs(inputs);
    importer.SetNumberOfThreads(2);
    const std::string dataset = scratch / "dataset";
    try
    {
      importer.Import(dataset);
      // Reached only when Import returns normally. The failure is not fatal, so the directory
      // check below and the remaining cases still run.
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error & e)
    {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // on the full path. For the tract table the prefix includes the line number.
      EXPECT_EQ(message.rfind(scratch / c.file, 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    struct stat s;
    // A non-zero result from stat is taken to mean that the path does not exist, so nothing may
    // have been created before the refusal.
    EXPECT_NE(::stat(dataset.c_str(), &s), 0) << "the dataset directory was created";
  }
}

} // namespace
} // namespace import_test
} // namespace vexa
