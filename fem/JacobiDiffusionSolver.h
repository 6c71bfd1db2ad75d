#ifndef vexa_JacobiDiffusionSolver_h
#define vexa_JacobiDiffusionSolver_h

#include "fem/DiffusionOperator.h"

namespace vexa
{

// Jacobi for the backward Euler step (M + dt K) p = M u, divided by M row by
// row:
//   p_i <- (u_i - dt e_i / m_i) / (K_ii / m_i dt + 1),  e = (K - diag K) p,
// from p = u. A few sweeps give the first guess of a time step.
class JacobiDiffusionSolver
{
public:
  using VectorType = DiffusionOperator::VectorType;

  void
  SetMaximumIterations(unsigned int iterations)
  {
    m_MaximumIterations = iterations;
  }
  // Names the sweeps on the terminal's status line; null leaves it alone.
  void
  SetProgressLabel(const char * label)
  {
    m_ProgressLabel = label;
  }
  void
  SetInputSizeError(InputSizeError error)
  {
    m_SizeError = std::move(error);
  }

  // The iterate after the sweeps; stops early once no entry changes by the
  // tolerance.
  VectorType
  Solve(const DiffusionOperator & diffusion, float timeStep, const VectorType & u) const;

  // A concentration change too small to matter.
  static constexpr float Tolerance = 1e-8f;

private:
  unsigned int   m_MaximumIterations = 5;
  const char *   m_ProgressLabel = nullptr;
  InputSizeError m_SizeError{ "JacobiDiffusionSolver::Solve: the vector does not have one entry per node" };
};

} // namespace vexa

#endif
