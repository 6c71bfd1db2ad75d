#ifndef vexa_CaseRunner_h
#define vexa_CaseRunner_h

#include "tools/cohort/CohortLayout.h"

#include <string>

namespace vexa
{

// Runs one case of a cohort to its end, whoever calls it (the local pool or
// a Slurm array task): takes the case's lock, redoes a half-written attempt,
// runs the simulator into run.tmp/ and renames it to run/ once the run has
// finished, or records the error. Exports the finished case when the cohort
// asks for it, one exporter at a time per target.
class CaseRunner
{
public:
  struct Options
  {
    std::string  kelvane;  // the simulator executable
    std::string  exporter; // kelvane-export, when the cohort exports
    unsigned int threads = 2;
    bool         retryFailed = false;
  };

  enum class Outcome
  {
    Complete,
    AlreadyComplete,
    Failed,
    SkippedFailed, // failed before and not retried
    Busy,          // another process runs it
    Interrupted    // SIGTERM or SIGINT: the attempt is removed
  };

  CaseRunner(const CohortLayout & layout, Options options);

  // message receives the error of a failed case.
  Outcome
  Run(const std::string & id, std::string * message = nullptr);

  // The exit status of kelvane-cohort run-case for an outcome.
  static int
  ExitCode(Outcome outcome);

private:
  void
  Export(const std::string & id);

  CohortLayout m_Layout;
  Options      m_Options;
};

} // namespace vexa

#endif
