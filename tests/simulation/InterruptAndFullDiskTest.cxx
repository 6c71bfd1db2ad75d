#include "SimulationRuns.h"

#include "common/MetaImageCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>

namespace vexa
{
namespace simulation
{
namespace
{

// Every MetaImage file of the directory is whole (its data inflate to what
// its header says) and no temporary file is left.
void
ExpectOnlyCompleteOutputs(const std::string & directory)
{
  for (const std::string & name : ListFiles(directory))
  {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find(".partial-"), std::string::npos);
    if (IsMetaImageFileName(name))
    {
      EXPECT_NO_THROW(CheckMetaImageFile(directory + "/" + name));
    }
  }
}

// A small file system of its own (tmpfs); it needs the right to mount.
class SmallFileSystem
{
public:
  SmallFileSystem(const std::string & path, const std::string & size)
    : m_Path(path)
  {
    std::filesystem::create_directories(path);
    m_Mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem()
  {
    if (m_Mounted)
    {
      ::umount2(m_Path.c_str(), MNT_DETACH);
    }
  }
  bool
  Mounted() const
  {
    return m_Mounted;
  }

private:
  std::string m_Path;
  bool        m_Mounted = false;
};

// On a disk too small for the outputs the run either refuses at start, with
// the estimate, or fails at the write that does not fit; it never reports
// success and never leaves a partial file under a final name.
TEST(FullDisk, FailsWithoutPartialOutputs)
{
  const std::string root = MakeScratchDirectory("full-disk");
  const struct
  {
    const char * size;
    const char * message;
  } cases[] = {
    // The tiny phantom's outputs take about 7 MB; the estimate is lower.
    { "1m", "Exception: Not enough free space in " },
    { "5600k", ": No space left on device\n" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.size);
    const std::string     out = root + "/" + c.size;
    const SmallFileSystem disk(out, c.size);
    if (!disk.Mounted())
    {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    const RunResult r = RunConcurrently({ { c.size, { { "output-directory", out } }, {}, {} } }).at(c.size);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    const std::string log = ReadFile(out + "/kelvane_" + r.datasetName + ".log");
    EXPECT_EQ(log.find("All simulation processes took"), std::string::npos) << log;
    ExpectOnlyCompleteOutputs(out);
  }
}

// SIGTERM while images are being written: the run ends by the signal, its
// temporary files are gone and every image it leaves is complete.
TEST(Interrupt, LeavesOnlyCompleteImages)
{
  const std::string root = MakeScratchDirectory("interrupt");
  const std::string out = root + "/out";
  const std::string parameters = root + "/params.xml";
  {
    const std::string text = WithElements(ReadFile(PhantomDataset() + "/params.xml"), { { "output-directory", out } });
    std::ofstream(parameters) << text;
  }
  const int pid = StartKelvane(parameters, root);
  // Wait for a temporary image of the probability stage, which writes many.
  bool       caught = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!caught && std::chrono::steady_clock::now() < deadline)
  {
    const std::string log = ReadFile(out + "/kelvane_" + ElementText(ReadFile(parameters), "dataset-name") + ".log");
    if (log.find("Computing probabilities...") != std::string::npos)
    {
      std::error_code error;
      for (const auto & entry : std::filesystem::directory_iterator(out, error))
      {
        if (entry.path().filename().string().rfind(".partial-", 0) == 0)
        {
          caught = ::kill(pid, SIGTERM) == 0;
          break;
        }
      }
    }
    if (log.find("All simulation processes took") != std::string::npos)
    {
      break;
    }
  }
  const int status = WaitFor(pid);
  ASSERT_TRUE(caught) << "no temporary image seen before the run ended";
  EXPECT_EQ(status, -1000 - SIGTERM) << ReadFile(root + "/stderr.txt");
  EXPECT_NE(ReadFile(root + "/stderr.txt").find("Interrupted"), std::string::npos);
  ExpectOnlyCompleteOutputs(out);
}

} // namespace
} // namespace simulation
} // namespace vexa
