// The phantom as its users see it: determinism, the --seed variation, and the
// two command-line tools' results and refusals.

#include "TinyPhantom.h"

#include "common/ImageIO.h"
#include "phantom/PhantomGenerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{

// Binary mode keeps line endings untranslated. A file that cannot be opened gives an empty string,
// so a missing output differs from any reference file that has content.
std::string
Bytes(const std::string & file)
{
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a tiny phantom and returns its directory. Only the seed and thread count vary between
// calls, so output differences can be traced to one of them.
std::string
Generate(unsigned int seed, unsigned int threads)
{
  const std::string      root = vexa::MakeScratchDirectory("phantom");
  vexa::PhantomGenerator generator;
  generator.SetPreset(vexa::FindPhantomPreset("tiny"));
  generator.SetSeed(seed);
  generator.SetNumberOfThreads(threads);
  generator.Generate(root);
  return root;
}

TEST(PhantomGenerator, SameSeedGivesTheSameFilesForAnyThreadCount)
{
  const std::string reference = vexa::TinyPhantomDirectory();
  for (const unsigned int threads : { 1u, 3u })
  {
    SCOPED_TRACE(threads);
    // Seed 1 must be the seed behind the shared reference phantom, or the byte comparison below
    // would fail whatever the thread count.
    const std::string other = Generate(1, threads);
    std::size_t       files = 0;
    for (const auto & entry : std::filesystem::recursive_directory_iterator(reference))
    {
      // params.xml is neither compared nor counted among the 30 files.
      if (!entry.is_regular_file() || entry.path().filename() == "params.xml")
      {
        continue;
      }
      const std::string relative = std::filesystem::relative(entry.path(), reference).string();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files, as
      // EXPECT_EQ would.
      EXPECT_TRUE(Bytes(entry.path().string()) == Bytes(other + "/" + relative)) << relative;
      ++files;
    }
    // Guards against passing with nothing compared, for instance if the reference directory were
    // empty.
    EXPECT_EQ(files, 30u);
  }
}

TEST(PhantomGenerator, OtherSeedsVaryTheAnatomyALittle)
{
  const vexa::LabelImageType::Pointer a = vexa::ReadLabelImage(vexa::TinyPhantomDirectory() + "/labels.mha");
  const vexa::LabelImageType::Pointer b = vexa::ReadLabelImage(Generate(2, 0) + "/labels.mha");
  std::size_t                         brainA = 0;
  std::size_t                         brainB = 0;
  std::size_t                         differ = 0;
  // The size of the first image bounds the loop over both, which relies on the tiny preset giving
  // the same grid for every seed.
  const std::size_t                   n = a->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    brainA += a->GetBufferPointer()[i] != 0 ? 1 : 0;
    brainB += b->GetBufferPointer()[i] != 0 ? 1 : 0;
    // Counts a change from one tissue label to another as well as a change between brain and
    // background.
    differ += a->GetBufferPointer()[i] != b->GetBufferPointer()[i] ? 1 : 0;
  }
  // For a brain of 10,000 voxels, more than 500 labels must differ, while the other brain must
  // hold between 8,800 and 11,200 voxels.
  EXPECT_GT(differ, 0.05 * static_cast<double>(brainA));
  EXPECT_NEAR(double(brainB) / static_cast<double>(brainA), 1.0, 0.12);
}

// The build supplies both executable paths as string macros.
const std::string kSeed = KELVANE_SEED_EXECUTABLE;
const std::string kPhantom = KELVANE_PHANTOM_EXECUTABLE;

TEST(SeedTool, WritesASeedInsideTheBrainAndRefusesOneOutside)
{
  const std::string dataset = vexa::TinyPhantomDirectory();
  const std::string out = vexa::MakeScratchDirectory("seed");

  std::string errors;
  EXPECT_EQ(vexa::RunCommand(kSeed + " --centre 8,8,8 --radius 6 " + dataset + " " + out + "/outside.mha", &errors), 1);
  EXPECT_NE(errors.find("entirely outside the brain"), std::string::npos) << errors;
  EXPECT_NE(errors.find(dataset + "/labels.mha"), std::string::npos) << errors;
  // A refused seed must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(out + "/outside.mha"));

  // An ellipsoid of semi-axes 8, 3.9 and 3.9 mm around a voxel centre of the
  // 4 mm grid holds that voxel and its neighbours along x only.
  ASSERT_EQ(vexa::RunCommand(kSeed + " --centre 80,100,100 --radius 8,3.9,3.9 " + dataset + " " + out + "/seed.mha"),
            0);
  // On the 4 mm grid the centre 80,100,100 is voxel 20,25,25. Offsets of 4 and 8 mm along x fit
  // the semi-axis of 8, the latter exactly on the surface, while 4 mm along y or z exceeds 3.9.
  // That leaves x indices 18 to 22.
  const vexa::LabelImageType::Pointer seed = vexa::ReadLabelImage(out + "/seed.mha");
  const vexa::LabelImageType::Pointer labels = vexa::ReadLabelImage(dataset + "/labels.mha");
  EXPECT_TRUE(seed->GetLargestPossibleRegion() == labels->GetLargestPossibleRegion());
  EXPECT_EQ(seed->GetSpacing(), labels->GetSpacing());
  std::size_t count = 0;
  for (std::size_t n = 0; n < seed->GetLargestPossibleRegion().GetNumberOfPixels(); ++n)
  {
    count += seed->GetBufferPointer()[n];
  }
  EXPECT_EQ(count, 5u);
  // As the total is five, finding these five voxels set proves that no others are.
  for (const int i : { 18, 19, 20, 21, 22 })
  {
    EXPECT_EQ(seed->GetPixel({ { i, 25, 25 } }), 1) << i;
  }
}

TEST(Tools, ReportMisuseInOneLineAndFail)
{
  const std::string dataset = vexa::TinyPhantomDirectory();
  const std::string out = vexa::MakeScratchDirectory("misuse");
  // A regular file where the last case wants its output directory. The temporary stream closes at
  // the end of this statement, so the file exists before any tool runs.
  std::ofstream(out + "/file") << "x";
  struct Case
  {
    std::string  command;
    const char * message;
  };
  // Each command is wrong in one respect only, so the message expected is that of the check it is
  // meant to reach.
  const Case cases[] = {
    { kSeed + " " + dataset + " " + out + "/s.mha", "option --centre is required" },
    { kSeed + " --centre 1,2 " + dataset + " " + out + "/s.mha", "is not three numbers" },
    { kSeed + " --centre 80,100,100 --radius 0 " + dataset + " " + out + "/s.mha", "not a positive length" },
    { kSeed + " --centre 80,100,100 " + out + "/none " + out + "/s.mha", "no such file" },
    { kSeed + " --centre 80,100,100 " + dataset + " " + out + "/no/s.mha", "is not a directory" },
    { kPhantom, "expected 1 argument" },
    { kPhantom + " --preset huge " + out + "/p", "unknown preset \"huge\"" },
    { kPhantom + " --seed -2 " + out + "/p", "--seed" },
    { kPhantom + " --name a/b " + out + "/p", "--name" },
    { kPhantom + " --preset tiny " + out + "/file", "cannot create directory" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.command);
    std::string errors;
    EXPECT_EQ(vexa::RunCommand(c.command, &errors), 1);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // The first newline must be the last character, meaning exactly one line. Empty output would
    // also satisfy this, since npos equals size_t 0 - 1, but the message check above rules it out.
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
  }
  // None of the refused commands may have created its output file or directory.
  EXPECT_FALSE(std::filesystem::exists(out + "/s.mha"));
  EXPECT_FALSE(std::filesystem::exists(out + "/p"));
  // Help succeeds even though the required arguments and options are absent.
  EXPECT_EQ(vexa::RunCommand(kSeed + " --help"), 0);
  EXPECT_EQ(vexa::RunCommand(kPhantom + " --help"), 0);
}

} // namespace
