#ifndef vexa_CohortTestSupport_h
#define vexa_CohortTestSupport_h

#include "TinyPhantom.h"

#include <string>
#include <vector>

namespace vexa_test
{

const std::string kCohort = KELVANE_COHORT_EXECUTABLE;
const std::string kKelvane = KELVANE_EXECUTABLE;

void
WriteFile(const std::string & fileName, const std::string & text);
std::string
ReadFile(const std::string & fileName);

// A small design on the tiny phantom: cases, master seed, and the JSON of
// its "tumour" and "parameters" objects.
std::string
TinyDesign(unsigned int        cases,
           unsigned int        seed,
           const std::string & tumour = "{}",
           const std::string & parameters = "{}",
           const std::string & extra = "");

// Writes the design beside the directory and the cohort into it; the
// directory.
std::string
GenerateCohort(const std::string & design, const std::string & directory);

// Starts argv (a path first) with its output into the file; the pid.
int
Start(const std::vector<std::string> & argv, const std::string & output);
// Its exit status, or -1 when it ended by a signal.
int
Finish(int pid);

} // namespace vexa_test

#endif
