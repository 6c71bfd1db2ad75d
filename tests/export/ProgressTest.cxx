#include "SimulationRuns.h"
#include "ToolRuns.h"

#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <unistd.h>

namespace
{

using namespace vexa::tools_test;
using vexa::simulation::ReadFile;
using vexa_test::ScratchDirectory;

const std::string Kelvane = KELVANE_EXECUTABLE;

std::string
WithoutTimingLine(const std::string & text)
{
  return std::regex_replace(text, std::regex("All simulation processes took [^\n]*\n"), "");
}

// On a terminal the long loops redraw one status line; wiping it leaves the
// very text of a redirected run. Redirected, nothing of it appears.
TEST(Progress, StatusLineOnlyOnATerminal)
{
  const vexa::simulation::RunResult & redirected = TinyRunResult();
  EXPECT_EQ(redirected.out.find('\r'), std::string::npos);
  EXPECT_EQ(redirected.out.find('\033'), std::string::npos);

  // script(1) of util-linux gives the command a pseudo-terminal.
  if (::access("/usr/bin/script", X_OK) != 0)
  {
    GTEST_SKIP() << "/usr/bin/script (util-linux) is not installed: no terminal to run kelvane on";
  }
  ScratchDirectory work("progress");
  // The same parameter file, whose relative output directory then resolves
  // into this test's directory.
  const std::string parameters = work / "params.xml";
  std::ofstream(parameters) << ReadFile(redirected.parameterFile);
  const ToolResult r =
    RunTool("/usr/bin/script", { "-qec", "cd " + work.Path() + " && " + Kelvane + " " + parameters, "/dev/null" });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string terminal = std::regex_replace(r.out, std::regex("\r\n"), "\n");
  EXPECT_NE(terminal.find("\r\033[KMass effect: load step 1/"), std::string::npos);
  EXPECT_NE(terminal.find(", elastic solver iteration 1/"), std::string::npos);
  EXPECT_NE(terminal.find("\r\033[KInfiltration: step 1/"), std::string::npos);
  EXPECT_NE(terminal.find("\r\033[KContrast enhancement: step 1/"), std::string::npos);
  // Each drawing starts with the wipe and is wiped before the next text.
  terminal = std::regex_replace(terminal, std::regex("\r\033\\[K[^\r\n]*(?=\r\033\\[K)"), "");
  terminal = std::regex_replace(terminal, std::regex("\r\033\\[K"), "");
  const std::string expected = std::regex_replace(redirected.out, std::regex(redirected.parameterFile), parameters);
  EXPECT_EQ(WithoutTimingLine(terminal), WithoutTimingLine(expected));
  const std::string log = ReadFile(work / ("out/kelvane_" + redirected.datasetName + ".log"));
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

} // namespace
