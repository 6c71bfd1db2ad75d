/*
 * Passes the current iteration and the cap to the progress display, label permitting.
 */
#include "fem/IterativeSolver.h"

#include "common/Progress.h"

namespace vexa
{

void
IterativeSolver::ShowIteration(unsigned int k) const
{
  if (m_ProgressLabel != nullptr)
  {
    ShowProgressDetail(m_ProgressLabel, k, m_MaximumIterations);
  }
}

} // namespace vexa
