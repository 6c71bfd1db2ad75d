#ifndef vexa_tests_SimulationRuns_h
#define vexa_tests_SimulationRuns_h

#include "support/ScratchDirectory.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexa
{
namespace simulation
{

using vexa_test::MakeScratchDirectory;

// The tiny preset's dataset, written by the kelvane-phantom tool on first
// use. Its params.xml names the dataset with absolute paths.
const std::string &
PhantomDataset();

using ElementList = std::vector<std::pair<std::string, std::string>>;

// The text between <element> and </element>; raises when it is absent.
std::string
ElementText(const std::string & xml, const std::string & element);

// The parameter file with the text of each named element replaced; raises
// when an element is absent, so that a misspelt name cannot go unnoticed.
std::string
WithElements(std::string xml, const ElementList & elements);

// One simulation: the phantom's params.xml with these elements changed and
// the output directory "out" below a working directory of its own.
struct RunRequest
{
  std::string name;
  ElementList elements;
  // When set, the run reads a copy of the dataset that this has changed;
  // it gets the copy's directory.
  std::function<void(const std::string &)> changeDataset;
  // When set, the run uses the very parameter file of that request (its
  // relative output directory then resolves into this run's directory).
  std::string sameFileAs;
};

struct RunResult
{
  std::string name;
  int         exitCode = -1000; // the exit status, or -1000 - the signal number
  std::string out;
  std::string err;
  std::string parameterFile;
  std::string outputDirectory; // absolute
  std::string datasetName;
  std::string datasetDirectory;

  std::string
  Output(const std::string & suffix) const
  {
    return outputDirectory + "/" + datasetName + suffix;
  }
};

// Starts kelvane for every request at once and waits for all of them; the
// runs are independent processes, each in its own directory.
std::map<std::string, RunResult>
RunConcurrently(const std::vector<RunRequest> & requests);

// Starts kelvane on the parameter file in directory, its standard output and
// error going to "stdout.txt" and "stderr.txt" there; WaitFor gives its exit
// status, or -1000 - the signal number.
int
StartKelvane(const std::string & parameterFile, const std::string & directory);
int
WaitFor(int pid);

std::string
ReadFile(const std::string & path);

// Every regular file below directory, as paths relative to it.
std::vector<std::string>
ListFiles(const std::string & directory);

} // namespace simulation
} // namespace vexa

#endif
