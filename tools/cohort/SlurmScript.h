#ifndef vexa_SlurmScript_h
#define vexa_SlurmScript_h

#include "tools/cohort/CohortLayout.h"
#include "tools/cohort/CohortPool.h"

#include <string>

namespace vexa
{

// An sbatch job-array script for the unfinished cases of a cohort: one task
// per case, each running the same resumable "kelvane-cohort run-case" as a
// local run, with its log in slurm/logs/. Resubmitting after a partial run
// lists only what is still missing.
class SlurmScript
{
public:
  struct Options
  {
    std::string         partition;
    std::string         time;
    std::string         memory;
    unsigned int        cpusPerTask = 2;
    unsigned int        arrayLimit = 0; // 0: no limit
    CohortPool::Options runner;         // threads follow the cpus per task
  };

  // Writes slurm/cohort.sbatch; returns its path, or empty when no case is
  // left to run. tasks receives the number of array tasks.
  static std::string
  Write(const CohortLayout & layout, const Options & options, std::size_t * tasks = nullptr);

  // "1-3,5,8-9" from ascending numbers.
  static std::string
  Ranges(const std::vector<std::size_t> & numbers);
};

} // namespace vexa

#endif
