/*
 * Starts programs for the tests and keeps the one simulation they share. RunTool goes through the
 * shell, sends both streams to files in a new scratch directory and reads them back. TinyRun and
 * CopyOfTinyRun go through TinyRunResult, so whichever is called first starts the simulation. The
 * two lookups give an empty string when their program cannot be used, which lets a test skip.
 */
#include "ToolRuns.h"

#include "SimulationRuns.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace vexa
{
namespace tools_test
{

namespace
{

std::string
Quote(const std::string & text)
{
  std::string quoted = "'";
  for (char c : text)
  {
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

} // namespace

const simulation::RunResult &
TinyRunResult()
{
  // The static is set once per process; if the lambda throws, it stays unset and the next call
  // simulates again.
  static const simulation::RunResult result = []
  {
    const auto                    runs = simulation::RunConcurrently({ { "tiny", {}, nullptr, "" } });
    const simulation::RunResult & r = runs.at("tiny");
    if (r.exitCode != 0)
    {
      throw std::runtime_error("the tiny run failed: " + r.err);
    }
    return r;
  }();
  return result;
}

const std::string &
TinyRun()
{
  return TinyRunResult().outputDirectory;
}

std::string
CopyOfTinyRun(const std::string & directory)
{
  std::filesystem::copy(TinyRun(), directory, std::filesystem::copy_options::recursive);
  return directory;
}

ToolResult
RunTool(const std::string & program, const std::vector<std::string> & arguments)
{
  const std::string scratch = simulation::MakeScratchDirectory("tool");
  std::string       command = Quote(program);
  for (const std::string & a : arguments)
  {
    command += " " + Quote(a);
  }
  command += " >" + Quote(scratch + "/out") + " 2>" + Quote(scratch + "/err") + " </dev/null";
  const int  status = std::system(command.c_str());
  ToolResult result;
  // system returns a wait status, not the exit code; a process that did not exit normally gives
  // -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = simulation::ReadFile(scratch + "/out");
  result.err = simulation::ReadFile(scratch + "/err");
  return result;
}

std::string
PythonWithNibabel()
{
  // Debian's interpreter by its path: a PATH may put another Python first.
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0 ||
      std::system((python + " -c 'import nibabel' >/dev/null 2>&1").c_str()) != 0)
  {
    return std::string();
  }
  return python;
}

std::string
Chromium()
{
  for (const char * path : { "/usr/bin/chromium", "/usr/bin/chromium-browser" })
  {
    if (::access(path, X_OK) == 0)
    {
      return path;
    }
  }
  return std::string();
}

} // namespace tools_test
} // namespace vexa
