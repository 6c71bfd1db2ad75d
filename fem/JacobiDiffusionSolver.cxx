/*
 * Refines a time step's solution by repeated sweeps, starting from u, until the largest change is
 * small or the cap is reached; a cap of 0 returns u.
 */
#include "fem/JacobiDiffusionSolver.h"

#include <algorithm>
#include <cmath>

namespace vexa
{

JacobiDiffusionSolver::VectorType
JacobiDiffusionSolver::Solve(const DiffusionOperator & diffusion, float timeStep, const VectorType & u) const
{
  const unsigned int n = diffusion.GetNumberOfNodes();
  if (u.size() != n)
  {
    m_SizeError.Raise();
  }
  const std::vector<float> & mass = diffusion.GetLumpedMass();
  const std::vector<float> & diagonal = diffusion.GetDiagonal();
  VectorType                 q = u;
  for (unsigned int iteration = 1; iteration <= this->GetMaximumIterations(); ++iteration)
  {
    this->ShowIteration(iteration);
    // Taken from the whole previous iterate before q is overwritten below, so the order of the
    // nodes does not affect the result.
    const VectorType e = diffusion.ApplyNoDiagonal(q);
    float            largestChange = 0.0f;
    for (unsigned int i = 0; i < n; ++i)
    {
      const float m = mass[i];
      const float r = (u[i] - timeStep * e[i] / m) / (diagonal[i] / m * timeStep + 1.0f);
      // Must precede the assignment to q[i], or the change would be 0.
      largestChange = std::max(largestChange, std::fabs(r - q[i]));
      q[i] = r;
    }
    if (largestChange < Tolerance)
    {
      break;
    }
  }
  return q;
}

} // namespace vexa
