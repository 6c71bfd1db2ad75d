#ifndef vexa_CohortGenerator_h
#define vexa_CohortGenerator_h

#include "tools/cohort/CohortDesign.h"

#include <functional>
#include <string>

namespace vexa
{

// Writes a cohort directory from a design: the phantom datasets it names,
// one directory per case with its parameter file and seed, and the
// manifest. Every case draws from its own stream, seeded by the master seed
// and the case's number, in a fixed order (dataset, centre, seed shape, then
// the settings in GetCohortSettings order), so a case's values depend on
// neither the number of cases nor the order of the design's keys.
class CohortGenerator
{
public:
  void
  SetProgress(std::function<void(const std::string &)> progress)
  {
    m_Progress = std::move(progress);
  }
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_Threads = threads;
  }

  // Raises std::invalid_argument or std::runtime_error naming the file, case
  // or setting at fault; the manifest is written last, so a directory
  // without one holds no usable cohort.
  void
  Generate(const CohortDesign & design, const std::string & directory);

private:
  std::function<void(const std::string &)> m_Progress;
  unsigned int                             m_Threads = 0;
};

} // namespace vexa

#endif
