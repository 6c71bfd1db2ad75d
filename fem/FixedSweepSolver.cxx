/*
 * Passes the current sweep and the cap to the progress display, label permitting.
 */
#include "fem/FixedSweepSolver.h"

#include "common/Progress.h"

namespace vexa
{

void
FixedSweepSolver::ShowSweep(unsigned int k) const
{
  if (m_ProgressLabel != nullptr)
  {
    ShowProgressDetail(m_ProgressLabel, k, m_MaximumIterations);
  }
}

} // namespace vexa
