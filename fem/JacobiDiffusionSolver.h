#ifndef vexa_JacobiDiffusionSolver_h
#define vexa_JacobiDiffusionSolver_h

#include "fem/DiffusionOperator.h"
#include "fem/IterativeSolver.h"

namespace vexa
{

// Jacobi for the backward Euler step (M + dt K) p = M u, divided by M row by
// row:
//   p_i <- (u_i - dt e_i / m_i) / (K_ii / m_i dt + 1),  e = (K - diag K) p,
// from p = u. A few sweeps give the first guess of a time step.
class JacobiDiffusionSolver : public IterativeSolver
{
public:
  using VectorType = DiffusionOperator::VectorType;

  // As many sweeps as the infiltration model takes by default.
  JacobiDiffusionSolver()
    : IterativeSolver(5)
  {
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
  InputSizeError m_SizeError{ "JacobiDiffusionSolver::Solve: the vector does not have one entry per node" };
};

} // namespace vexa

#endif
