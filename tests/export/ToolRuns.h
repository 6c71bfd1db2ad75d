#ifndef vexa_tests_ToolRuns_h
#define vexa_tests_ToolRuns_h

#include "SimulationRuns.h"

#include <string>
#include <vector>

namespace vexa
{
namespace tools_test
{

// The run directory of one tiny-phantom simulation, made on first use and
// shared by every test; treat it as read-only.
const std::string &
TinyRun();
// How that run went: its parameter file and its standard output.
const simulation::RunResult &
TinyRunResult();

// A copy of the tiny run that a test may change.
std::string
CopyOfTinyRun(const std::string & directory);

struct ToolResult
{
  int         exitCode = -1;
  std::string out;
  std::string err;
};

// Runs an executable with arguments, capturing both streams.
ToolResult
RunTool(const std::string & program, const std::vector<std::string> & arguments);

// Debian's Python with nibabel, or empty when it is not installed.
std::string
PythonWithNibabel();

// Debian's chromium, or empty when it is not installed.
std::string
Chromium();

} // namespace tools_test
} // namespace vexa

#endif
