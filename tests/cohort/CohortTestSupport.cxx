/*
 * Helpers that let the cohort tests build small inputs and run programs. A design is composed as
 * JSON text, written to disk and read back through the real parser before the generator runs, so
 * tests pass through the same path as a design file. Start and Finish form a pair: each PID from
 * Start is waited for once.
 */
#include "CohortTestSupport.h"

#include "tools/cohort/ChildProcess.h"
#include "tools/cohort/CohortDesign.h"
#include "tools/cohort/CohortGenerator.h"

#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace vexa_test
{

void
WriteFile(const std::string & fileName, const std::string & text)
{
  std::ofstream(fileName, std::ios::binary) << text;
}

std::string
ReadFile(const std::string & fileName)
{
  // A file that cannot be opened yields an empty string, so callers can poll for output that does
  // not exist yet.
  std::ifstream      in(fileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string
TinyDesign(unsigned int        cases,
           unsigned int        seed,
           const std::string & tumour,
           const std::string & parameters,
           const std::string & extra)
{
  std::ostringstream d;
  // extra, when given, is appended as further top-level members after its own comma.
  d << "{ \"datasets\": [ { \"directory\": \"" << vexa::TinyPhantomDirectory() << "\" } ],\n"
    << "  \"cases\": " << cases << ", \"master-seed\": " << seed << ",\n"
    << "  \"tumour\": " << tumour << ",\n"
    << "  \"parameters\": " << parameters << (extra.empty() ? "" : ",\n  " + extra) << " }\n";
  return d.str();
}

std::string
GenerateCohort(const std::string & design, const std::string & directory)
{
  WriteFile(directory + ".json", design);
  vexa::CohortGenerator().Generate(vexa::CohortDesign::Read(directory + ".json"), directory);
  return directory;
}

int
Start(const std::vector<std::string> & argv, const std::string & output)
{
  return vexa::SpawnChild(argv, output, 2);
}

int
Finish(int pid)
{
  const int status = vexa::WaitForChild(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vexa_test
