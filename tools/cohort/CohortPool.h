#ifndef vexa_CohortPool_h
#define vexa_CohortPool_h

#include "tools/cohort/CohortLayout.h"

#include <iosfwd>
#include <string>

namespace vexa
{

// Runs the unfinished cases of a cohort on this machine, at most Jobs at a
// time, each as its own "kelvane-cohort run-case" process, so that a local
// run and a Slurm array go through the same resumable runner. Shows one
// progress line. SIGTERM or SIGINT stops the running cases (their attempts
// are removed) and returns; running again resumes.
class CohortPool
{
public:
  struct Options
  {
    unsigned int jobs = 1;
    unsigned int threads = 2;
    bool         retryFailed = false;
    std::string  runner;   // the kelvane-cohort executable
    std::string  kelvane;  // handed to run-case
    std::string  exporter; // handed to run-case, may be empty
  };

  CohortPool(const CohortLayout & layout, Options options);

  // 0 when every case is complete, 1 when some failed, 143 when stopped.
  int
  Run(std::ostream & progress);

  // The command line run-case gets, for the pool and the Slurm script alike.
  static std::vector<std::string>
  RunCaseCommand(const Options & options, const std::string & directory, const std::string & indexOrId);

private:
  CohortLayout m_Layout;
  Options      m_Options;
};

} // namespace vexa

#endif
