#include "SimulationRuns.h"
#include "ToolRuns.h"

#include "common/ImageIO.h"
#include "report/RunDirectory.h"
#include "support/ScratchDirectory.h"
#include "tools/export/RunExport.h"

#include <gtest/gtest.h>

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIteratorWithIndex.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>
#include <unistd.h>

namespace
{

using namespace vexa;
using namespace vexa::tools_test;
using simulation::ListFiles;
using simulation::ReadFile;
using vexa_test::ScratchDirectory;

const std::string Export = KELVANE_EXPORT_EXECUTABLE;
const std::string Name = "phantom-tiny";

// Same size and the same physical point for every index.
template<typename TA, typename TB>
void
ExpectSameGrid(const TA * a, const TB * b)
{
  ASSERT_EQ(a->GetLargestPossibleRegion(), b->GetLargestPossibleRegion());
  for (itk::ImageRegionConstIterator<TA> it(a, a->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    typename TA::PointType pa;
    typename TB::PointType pb;
    a->TransformIndexToPhysicalPoint(it.GetIndex(), pa);
    b->TransformIndexToPhysicalPoint(it.GetIndex(), pb);
    if (pa.EuclideanDistanceTo(pb) > 1e-4)
    {
      FAIL() << "index " << it.GetIndex() << ": " << pa << " against " << pb;
    }
  }
}

template<typename TImage>
void
ExpectSameVoxels(const TImage * a, const TImage * b)
{
  ExpectSameGrid(a, b);
  itk::ImageRegionConstIterator<TImage> ia(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<TImage> ib(b, b->GetLargestPossibleRegion());
  std::size_t                           differ = 0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    differ += ia.Get() != ib.Get() ? 1 : 0;
  }
  EXPECT_EQ(differ, 0u) << "voxels differ";
}

std::set<std::string>
FileSet(const std::string & directory)
{
  const std::vector<std::string> files = ListFiles(directory);
  return std::set<std::string>(files.begin(), files.end());
}

// A NIfTI read back gives the MetaImage's voxels on the same physical grid,
// for every kind of volume a run writes.
TEST(Export, NiftiLayoutRoundTrips)
{
  ScratchDirectory target("export-nifti");
  const ToolResult r = RunTool(Export, { TinyRun(), "--layout", "nifti", "--to", target.Path() });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string dir = target / Name;
  // One NIfTI per volume of the run, named after it.
  std::set<std::string> expected;
  for (const std::string & suffix : RunDirectory(TinyRun()).ListVolumes())
  {
    expected.insert(Name + suffix.substr(0, suffix.size() - 4) + ".nii.gz");
  }
  EXPECT_EQ(FileSet(dir), expected);

  for (const char * suffix : { "_T1", "_prob5", "_infil" })
  {
    SCOPED_TRACE(suffix);
    ExpectSameVoxels(ReadUShortImage(TinyRun() + "/" + Name + suffix + ".mha").GetPointer(),
                     ReadUShortImage(dir + "/" + Name + suffix + ".nii.gz").GetPointer());
  }
  for (const char * suffix : { "_discrete_enh_truth", "_seed", "_warped_labels2" })
  {
    SCOPED_TRACE(suffix);
    ExpectSameVoxels(ReadLabelImage(TinyRun() + "/" + Name + suffix + ".mha").GetPointer(),
                     ReadLabelImage(dir + "/" + Name + suffix + ".nii.gz").GetPointer());
  }
  ExpectSameVoxels(ReadFloatImage(TinyRun() + "/" + Name + "_modified_dti.mha").GetPointer(),
                   ReadFloatImage(dir + "/" + Name + "_modified_dti.nii.gz").GetPointer());

  // Fields keep their values up to the sign of the two axes LPS and RAS
  // point opposite ways along.
  for (const char * suffix : { "_def1", "_def2_inverse" })
  {
    SCOPED_TRACE(suffix);
    auto lps = ReadDisplacementField(TinyRun() + "/" + Name + suffix + ".mha");
    auto ras = ReadDisplacementField(dir + "/" + Name + suffix + ".nii.gz");
    ExpectSameGrid(lps.GetPointer(), ras.GetPointer());
    itk::ImageRegionConstIterator<DisplacementFieldType> a(lps, lps->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<DisplacementFieldType> b(ras, ras->GetLargestPossibleRegion());
    std::size_t                                          differ = 0;
    float                                                largest = 0.0f;
    for (; !a.IsAtEnd(); ++a, ++b)
    {
      differ += (a.Get()[0] != -b.Get()[0] || a.Get()[1] != -b.Get()[1] || a.Get()[2] != b.Get()[2]) ? 1 : 0;
      largest = std::max(largest, static_cast<float>(a.Get().GetNorm()));
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(largest, 0.0f) << "a field of zeros proves nothing";
  }
}

TEST(Export, FloatKeepsTheValues)
{
  ScratchDirectory target("export-float");
  const ToolResult r = RunTool(Export, { TinyRun(), "--layout", "brats", "--to", target.Path(), "--float" });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectSameVoxels(ReadFloatImage(TinyRun() + "/" + Name + "_FLAIR.mha").GetPointer(),
                   ReadFloatImage(target / (Name + "/" + Name + "-t2f.nii.gz")).GetPointer());
}

// A small volume on a grid that no phantom has: an oblique direction, an
// origin off zero and unequal spacings, so that a wrong sign or order in the
// conversion to RAS shows.
template<typename TImage>
typename TImage::Pointer
ObliqueVolume()
{
  auto                         image = TImage::New();
  typename TImage::SizeType    size = { { 6, 5, 4 } };
  typename TImage::PointType   origin;
  typename TImage::SpacingType spacing;
  origin[0] = -90.5;
  origin[1] = 126.25;
  origin[2] = -72.0;
  spacing[0] = 1.0;
  spacing[1] = 1.5;
  spacing[2] = 2.0;
  const double                   a = 30.0 * vnl_math::pi / 180.0;
  const double                   b = 20.0 * vnl_math::pi / 180.0;
  typename TImage::DirectionType z, x;
  z.SetIdentity();
  x.SetIdentity();
  z[0][0] = std::cos(a);
  z[0][1] = -std::sin(a);
  z[1][0] = std::sin(a);
  z[1][1] = std::cos(a);
  x[1][1] = std::cos(b);
  x[1][2] = -std::sin(b);
  x[2][1] = std::sin(b);
  x[2][2] = std::cos(b);
  image->SetRegions(size);
  image->SetOrigin(origin);
  image->SetSpacing(spacing);
  image->SetDirection(z * x);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<TImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    typename TImage::PixelType v;
    const auto &               i = it.GetIndex();
    if constexpr (std::is_same_v<TImage, DisplacementFieldType>)
    {
      v[0] = 0.5f * static_cast<float>(i[0]);
      v[1] = -0.25f * static_cast<float>(i[1]);
      v[2] = 1.0f + static_cast<float>(i[2]);
    }
    else
    {
      v = static_cast<typename TImage::PixelType>(i[0] + 10 * i[1] + 100 * i[2]);
    }
    it.Set(v);
  }
  return image;
}

TEST(Export, ObliqueGridRoundTrips)
{
  ScratchDirectory target("export-oblique");
  auto             volume = ObliqueVolume<FloatImageType>();
  auto             field = ObliqueVolume<DisplacementFieldType>();
  WriteImage(target / "volume.mha", volume.GetPointer());
  WriteImage(target / "field.mha", field.GetPointer());
  WriteNifti(target / "volume.mha", target / "volume.nii.gz", false);
  WriteNifti(target / "field.mha", target / "field.nii.gz", false);
  ExpectSameVoxels(volume.GetPointer(), ReadFloatImage(target / "volume.nii.gz").GetPointer());
  ExpectSameGrid(field.GetPointer(), ReadDisplacementField(target / "field.nii.gz").GetPointer());
}

// The RAS affine of an LPS grid as a Python list: x and y change sign.
template<typename TImage>
std::string
RasAffine(const TImage * image)
{
  std::ostringstream affine;
  affine.precision(17);
  affine << "[";
  for (unsigned int row = 0; row < 3; ++row)
  {
    const double flip = row < 2 ? -1.0 : 1.0;
    affine << "[";
    for (unsigned int column = 0; column < 3; ++column)
    {
      affine << flip * image->GetDirection()[row][column] * image->GetSpacing()[column] << ",";
    }
    affine << flip * image->GetOrigin()[row] << "],";
  }
  affine << "[0,0,0,1]]";
  return affine.str();
}

// nibabel, as the field's Python tools read the files: the affine is the RAS
// one in sform and qform alike, labels are unsigned bytes, fields are 5-D
// vectors with RAS components.
TEST(Export, NibabelReadsTheRasGeometry)
{
  const std::string python = PythonWithNibabel();
  if (python.empty())
  {
    GTEST_SKIP() << "/usr/bin/python3 with nibabel (Debian python3-nibabel) is not installed";
  }
  ScratchDirectory target("export-nibabel");
  ASSERT_EQ(RunTool(Export, { TinyRun(), "--layout", "nifti", "--to", target.Path() }).exitCode, 0);
  const std::string dir = target / Name;
  auto              oblique = ObliqueVolume<DisplacementFieldType>();
  WriteImage(target / "oblique.mha", oblique.GetPointer());
  WriteNifti(target / "oblique.mha", target / "oblique.nii.gz", false);

  auto                             t1 = ReadUShortImage(TinyRun() + "/" + Name + "_T1.mha");
  auto                             field = ReadDisplacementField(TinyRun() + "/" + Name + "_def1.mha");
  DisplacementFieldType::IndexType probe = { { 20, 30, 25 } };
  const auto                       v = field->GetPixel(probe);
  const auto &                     size = field->GetLargestPossibleRegion().GetSize();
  std::ostringstream               script;
  script << "import nibabel, numpy\n"
         << "def check(f, expected):\n"
         << "    im = nibabel.load(f)\n"
         << "    assert numpy.allclose(im.affine, expected, atol=1e-4), (f, im.affine, expected)\n"
         << "    assert numpy.allclose(im.get_qform(), expected, atol=1e-4), (f, im.get_qform(), expected)\n"
         << "    assert int(im.header['sform_code']) > 0 and int(im.header['qform_code']) > 0, f\n"
         << "    return im\n"
         << "check('" << dir << "/" << Name << "_T1.nii.gz', numpy.array(" << RasAffine(t1.GetPointer()) << "))\n"
         << "d = check('" << dir << "/" << Name << "_def1.nii.gz', numpy.array(" << RasAffine(t1.GetPointer()) << "))\n"
         << "assert d.shape == (" << size[0] << "," << size[1] << "," << size[2] << ",1,3), d.shape\n"
         << "assert int(d.header['intent_code']) == 1007, d.header['intent_code']\n"
         << "got = numpy.asarray(d.dataobj)[20,30,25,0,:]\n"
         << "want = numpy.array([" << -v[0] << "," << -v[1] << "," << v[2] << "])\n"
         << "assert numpy.allclose(got, want, atol=1e-4), (got, want)\n"
         << "o = check('" << target / "oblique.nii.gz"
         << "', numpy.array(" << RasAffine(oblique.GetPointer()) << "))\n"
         << "assert numpy.allclose(numpy.asarray(o.dataobj)[4,3,2,0,:], [-2.0, 0.75, 3.0]), o.dataobj[4,3,2,0,:]\n"
         << "s = nibabel.load('" << dir << "/" << Name << "_discrete_truth.nii.gz')\n"
         << "assert s.get_data_dtype() == numpy.uint8, s.get_data_dtype()\n";
  const std::string file = target / "check.py";
  std::ofstream(file) << script.str();
  const ToolResult r = RunTool(python, { file });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The four channels of a case in T1, T1Gad, T2, FLAIR order, and its labels.
void
ExpectCase(const std::vector<std::string> & channels, const std::string & labels, const std::string & run)
{
  const char * sources[4] = { "_T1.mha", "_T1Gad.mha", "_T2.mha", "_FLAIR.mha" };
  for (unsigned int c = 0; c < 4; ++c)
  {
    SCOPED_TRACE(channels[c]);
    ExpectSameVoxels(ReadUShortImage(run + "/" + Name + sources[c]).GetPointer(),
                     ReadUShortImage(channels[c]).GetPointer());
  }
  auto                    seg = ReadLabelImage(labels);
  std::set<unsigned char> present;
  for (itk::ImageRegionConstIterator<LabelImageType> s(seg, seg->GetLargestPossibleRegion()); !s.IsAtEnd(); ++s)
  {
    present.insert(s.Get());
  }
  EXPECT_EQ(present, (std::set<unsigned char>{ 0, 1, 2, 3 }));
  const std::string regions = run + "/" + Name + "_regions.mha";
  if (std::filesystem::exists(regions))
  {
    ExpectSameVoxels(ReadLabelImage(regions).GetPointer(), seg.GetPointer());
    return;
  }
  // Without a region truth the enhanced truth decides core and enhancing,
  // and the infiltration (a tenth of its maximum) edema in healthy tissue.
  auto  enhanced = ReadLabelImage(run + "/" + Name + "_discrete_enh_truth.mha");
  auto  infiltration = ReadFloatImage(run + "/" + Name + "_infil.mha");
  float maximum = 0.0f;
  for (itk::ImageRegionConstIterator<FloatImageType> f(infiltration, infiltration->GetLargestPossibleRegion());
       !f.IsAtEnd();
       ++f)
  {
    maximum = std::max(maximum, f.Get());
  }
  std::size_t                                   wrong = 0;
  itk::ImageRegionConstIterator<LabelImageType> s(seg, seg->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<LabelImageType> e(enhanced, enhanced->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<FloatImageType> f(infiltration, infiltration->GetLargestPossibleRegion());
  for (; !s.IsAtEnd(); ++s, ++e, ++f)
  {
    const unsigned char t = e.Get();
    const unsigned char expected =
      (t == 5 || t == 6) ? 1
                         : (t == 8 ? 3 : ((t >= 1 && t <= 4 && f.Get() >= static_cast<float>(0.1 * maximum)) ? 2 : 0));
    wrong += s.Get() != expected ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Export, BraTSLayoutNamesChannelsAndLabels)
{
  ScratchDirectory target("export-brats");
  const ToolResult r = RunTool(Export, { TinyRun(), "--layout", "brats", "--to", target.Path(), "--case", "C-7" });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
    FileSet(target.Path()),
    (std::set<std::string>{
      "C-7/C-7-t1n.nii.gz", "C-7/C-7-t1c.nii.gz", "C-7/C-7-t2w.nii.gz", "C-7/C-7-t2f.nii.gz", "C-7/C-7-seg.nii.gz" }));
  ExpectCase({ target / "C-7/C-7-t1n.nii.gz",
               target / "C-7/C-7-t1c.nii.gz",
               target / "C-7/C-7-t2w.nii.gz",
               target / "C-7/C-7-t2f.nii.gz" },
             target / "C-7/C-7-seg.nii.gz",
             TinyRun());
}

TEST(Export, RegionTruthOfTheRunIsTakenAsItIs)
{
  ScratchDirectory  work("export-regions");
  const std::string run = CopyOfTinyRun(work / "run");
  // A region volume unlike the fallback: every voxel of a slab is edema.
  auto regions = ReadLabelImage(run + "/" + Name + "_seed.mha");
  regions->FillBuffer(0);
  for (itk::ImageRegionIteratorWithIndex<LabelImageType> it(regions, regions->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    it.Set(it.GetIndex()[2] == 10 ? 2 : (it.GetIndex()[2] == 11 ? 3 : 0));
  }
  WriteImage(run + "/" + Name + "_regions.mha", regions.GetPointer());
  ASSERT_EQ(RunTool(Export, { run, "--layout", "brats", "--to", work / "out" }).exitCode, 0);
  ExpectSameVoxels(regions.GetPointer(),
                   ReadLabelImage(work / ("out/" + Name + "/" + Name + "-seg.nii.gz")).GetPointer());
}

TEST(Export, NnUNetAppendsWithoutDuplicates)
{
  ScratchDirectory               target("export-nnunet");
  const std::vector<std::string> base = { "--layout",     "nnunet", "--to",           target.Path(),
                                          "--dataset-id", "12",     "--dataset-name", "Sim" };
  for (const char * c : { "a", "b", "a" })
  {
    std::vector<std::string> arguments = { TinyRun() };
    arguments.insert(arguments.end(), base.begin(), base.end());
    arguments.insert(arguments.end(), { "--case", c });
    const ToolResult r = RunTool(Export, arguments);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const std::string     dataset = target / "Dataset012_Sim";
  std::set<std::string> expected = { "dataset.json", "labelsTr/a.nii.gz", "labelsTr/b.nii.gz" };
  for (const char * c : { "a", "b" })
  {
    for (unsigned int channel = 0; channel < 4; ++channel)
    {
      expected.insert(std::string("imagesTr/") + c + "_000" + std::to_string(channel) + ".nii.gz");
    }
  }
  EXPECT_EQ(FileSet(dataset), expected) << "no scratch or duplicate left behind";
  ExpectCase({ dataset + "/imagesTr/a_0000.nii.gz",
               dataset + "/imagesTr/a_0001.nii.gz",
               dataset + "/imagesTr/a_0002.nii.gz",
               dataset + "/imagesTr/a_0003.nii.gz" },
             dataset + "/labelsTr/a.nii.gz",
             TinyRun());

  const std::string json = ReadFile(dataset + "/dataset.json");
  const std::string python = PythonWithNibabel().empty() ? std::string("/usr/bin/python3") : PythonWithNibabel();
  if (::access(python.c_str(), X_OK) != 0)
  {
    GTEST_SKIP() << "no /usr/bin/python3 to read dataset.json with: " << json;
  }
  const ToolResult r = RunTool(python,
                               { "-c",
                                 "import json,sys\n"
                                 "d = json.load(open(sys.argv[1]))\n"
                                 "assert d['channel_names'] == {'0': 'T1', '1': 'T1Gad', '2': 'T2', '3': 'FLAIR'}, d\n"
                                 "assert d['labels'] == {'background': 0, 'core': 1, 'edema': 2, 'enhancing': 3}, d\n"
                                 "assert d['numTraining'] == 2, d\n"
                                 "assert d['file_ending'] == '.nii.gz', d\n",
                                 dataset + "/dataset.json" });
  EXPECT_EQ(r.exitCode, 0) << r.err << json;
}

// What the tool refuses, and that a refusal leaves the target as it was.
TEST(Export, RefusesIncompleteRunsAndUnwritableTargets)
{
  ScratchDirectory  work("export-refused");
  const std::string incomplete = CopyOfTinyRun(work / "incomplete");
  std::filesystem::remove(incomplete + "/" + Name + "_T2.mha");
  {
    std::ofstream file(work / "file");
    file << "not a directory\n";
  }
  // A volume that fails only once the case is being written.
  const std::string corrupt = CopyOfTinyRun(work / "corrupt");
  std::ofstream(corrupt + "/" + Name + "_T2.mha", std::ios::trunc) << "ObjectType = Image\nNDims = 3\n";
  std::filesystem::create_directories(work / "two");
  std::ofstream(work / "two/kelvane_a.log") << "a\n";
  std::ofstream(work / "two/kelvane_b.log") << "b\n";
  // An earlier export of the case, which a failed one must not touch.
  std::filesystem::create_directories(work / ("kept/" + Name));
  {
    std::ofstream file(work / ("kept/" + Name + "/earlier.txt"));
    file << "earlier\n";
  }
  struct Case
  {
    std::string              what;
    std::vector<std::string> arguments;
    std::string              message;
  } cases[] = {
    { "missing image", { incomplete, "--layout", "brats", "--to", work / "kept" }, Name + "_T2.mha is missing" },
    { "missing volume", { incomplete, "--layout", "nifti", "--to", work / "kept" }, Name + "_T2.mha is missing" },
    { "unreadable image, brats", { corrupt, "--layout", "brats", "--to", work / "kept" }, Name + "_T2.mha" },
    { "unreadable image, nnunet",
      { corrupt, "--layout", "nnunet", "--to", work / "kept", "--dataset-id", "3", "--dataset-name", "D" },
      Name + "_T2.mha" },
    { "no run", { work / "file", "--layout", "nifti", "--to", work / "kept" }, "not a directory" },
    { "two runs, none named", { work / "two", "--layout", "nifti", "--to", work / "kept" }, "several kelvane runs" },
    { "two runs, another named",
      { work / "two", "--run-name", "c", "--layout", "nifti", "--to", work / "kept" },
      "no kelvane run of c" },
    { "target under a file", { TinyRun(), "--layout", "brats", "--to", work / "file/sub" }, "cannot create" },
    { "nnunet without id", { TinyRun(), "--layout", "nnunet", "--to", work / "kept" }, "--dataset-id" },
    { "bad case", { TinyRun(), "--layout", "brats", "--to", work / "kept", "--case", "../x" }, "invalid case ID" },
    { "bad layout", { TinyRun(), "--layout", "dicom", "--to", work / "kept" }, "unknown layout" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    const ToolResult r = RunTool(Export, c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(FileSet(work / "kept"), (std::set<std::string>{ Name + "/earlier.txt" }));
  }
}

// An existing case is replaced as a whole: nothing of the old one stays.
TEST(Export, ExistingCaseIsReplaced)
{
  ScratchDirectory target("export-replace");
  std::filesystem::create_directories(target / "C");
  {
    std::ofstream file(target / "C/C-old.nii.gz");
    file << "old\n";
  }
  ASSERT_EQ(RunTool(Export, { TinyRun(), "--layout", "brats", "--to", target.Path(), "--case", "C" }).exitCode, 0);
  EXPECT_EQ(FileSet(target.Path()),
            (std::set<std::string>{
              "C/C-t1n.nii.gz", "C/C-t1c.nii.gz", "C/C-t2w.nii.gz", "C/C-t2f.nii.gz", "C/C-seg.nii.gz" }));
}

} // namespace
