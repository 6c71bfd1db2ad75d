#include "SimulationRuns.h"
#include "Volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vexa
{
namespace simulation
{
namespace
{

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
  offset.at(axis) += header.Numbers("ElementSpacing").at(axis);
  std::string                  file = ReadFile(path);
  const std::string            old = "\nOffset = " + header.Text("Offset") + "\n";
  const std::string::size_type at = file.find(old);
  if (at == std::string::npos)
  {
    throw std::runtime_error("no Offset line in " + path);
  }
  std::ostringstream line;
  line << "\nOffset = " << offset[0] << " " << offset[1] << " " << offset[2] << "\n";
  file.replace(at, old.size(), line.str());
  std::ofstream(path, std::ios::binary) << file;
}

struct BadDataset
{
  std::string                              name;
  std::function<void(const std::string &)> change;
  std::string                              message; // part of standard error; "<dataset>" stands for its directory
  std::string                              lastStep;
  std::vector<std::string>                 outputs; // suffixes written before the failure
};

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
        const std::string path = d + "/textures/t1_4.mha";
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
      },
      "Could not read <dataset>/textures/t1_4.mha: its image data ends after ",
      "Reading precomputed texture images...\n",
      { "_seed.mha" } },
    { "truncated-tensors",
      [](const std::string & d)
      {
        const std::string path = d + "/dti.mha";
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
  };
  return cases;
}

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

std::string
WithDataset(std::string text, const std::string & dataset)
{
  const std::string marker = "<dataset>";
  for (std::string::size_type at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
  {
    text.replace(at, marker.size(), dataset);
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
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_NE(r.err.find(WithDataset(c.message, r.datasetDirectory)), std::string::npos) << r.err;

    const std::string            log = ReadFile(r.outputDirectory + "/kelvane_" + r.datasetName + ".log");
    const std::string::size_type step = log.rfind(c.lastStep);
    ASSERT_NE(step, std::string::npos) << log;
    // Nothing but a failure location follows the step that met the bad file.
    const std::string rest = log.substr(step + c.lastStep.size());
    EXPECT_TRUE(rest.empty() || rest.rfind("vexa::Exception, in ", 0) == 0) << rest;

    std::vector<std::string> expected = { r.datasetName + ".xml", "kelvane_" + r.datasetName + ".log" };
    for (const std::string & suffix : c.outputs)
    {
      expected.push_back(r.datasetName + suffix);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFiles(r.outputDirectory), expected);
  }
}

} // namespace
} // namespace simulation
} // namespace vexa
