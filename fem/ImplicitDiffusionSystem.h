#ifndef vexa_ImplicitDiffusionSystem_h
#define vexa_ImplicitDiffusionSystem_h

#include "fem/DiffusionOperator.h"
#include "fem/SparseBlockMatrix.h"

#include <vector>

namespace vexa
{

// The backward Euler step (M + dt K) p = M u in double precision, for
// conjugate gradients: symmetric positive definite with the lumped mass M,
// and preconditioned by its diagonal m_i + dt K_ii. K is the diffusion
// operator's, assembled by node pairs.
class ImplicitDiffusionSystem
{
public:
  // K of the diffusion operator by node pairs, for the many products of the
  // solves until the next prepare.
  static void
  Assemble(const DiffusionOperator & diffusion, SparseBlockMatrix<1> & assembled, unsigned int threads);

  // All must outlive the system.
  ImplicitDiffusionSystem(const DiffusionOperator &    diffusion,
                          const SparseBlockMatrix<1> & assembled,
                          double                       timeStep,
                          unsigned int                 threads);

  // y = (M + dt K) x.
  void
  Apply(const double * x, double * y) const;
  // z = r / (m_i + dt K_ii), entry by entry.
  void
  SolveDiagonal(const double * r, double * z) const;
  // M u.
  std::vector<double>
  RightHandSide(const DiffusionOperator::VectorType & u) const;

private:
  const DiffusionOperator &    m_Diffusion;
  const SparseBlockMatrix<1> & m_Assembled;
  double                       m_TimeStep;
  unsigned int                 m_Threads;
  std::vector<double>          m_InverseDiagonal;
};

} // namespace vexa

#endif
