/*
 * Generates the small phantom dataset once per test process and runs shell commands with their
 * error output captured in a scratch file.
 */
#include "TinyPhantom.h"

#include "phantom/PhantomGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

namespace vexa
{

const std::string &
TinyPhantomDirectory()
{
  // The initialiser of a function-local static runs once, so later callers share the directory; if
  // it throws, the next call tries again.
  static const std::string directory = []
  {
    const std::string root = MakeScratchDirectory("tiny-phantom");
    PhantomGenerator  generator;
    generator.SetPreset(FindPhantomPreset("tiny"));
    generator.SetRunOutputDirectory(root + "/run");
    generator.Generate(root + "/dataset");
    return root + "/dataset";
  }();
  return directory;
}

int
RunCommand(const std::string & command, std::string * errors)
{
  const std::string errorFile = MakeScratchDirectory("stderr") + "/stderr.txt";
  const int         status = std::system((command + " >/dev/null 2>" + errorFile).c_str());
  if (errors != nullptr)
  {
    std::ifstream      in(errorFile);
    std::ostringstream text;
    text << in.rdbuf();
    *errors = text.str();
  }
  // A command ended by a signal has no exit status and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vexa
