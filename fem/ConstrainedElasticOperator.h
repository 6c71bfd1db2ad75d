#ifndef vexa_ConstrainedElasticOperator_h
#define vexa_ConstrainedElasticOperator_h

#include "fem/SparseBlockMatrix.h"

#include <cstddef>
#include <vector>

namespace vexa
{

// The stiffness K with the node constraints built in: P_i projects node i's
// displacement onto the ones it may take (I free, I - n n^T sliding, 0
// fixed), and the system
//   (P K P + I - P) x = P f
// is symmetric, positive definite wherever K is on the admissible motions,
// and its solution has x = P x. Conjugate gradients solve it as it is.
class ConstrainedElasticOperator
{
public:
  // Both must outlive the operator; projector holds 9 entries (row-major)
  // per node.
  ConstrainedElasticOperator(const SparseBlockMatrix<3> & stiffness,
                             const std::vector<double> &  projector,
                             unsigned int                 threads);

  // y = (P K P + I - P) x.
  void
  Apply(const double * x, double * y) const;
  // out_i = P_i in_i for every node: the right-hand side from the forces,
  // the displacement from the solution.
  void
  Project(const double * in, double * out) const;
  // The node blocks P_i K_ii P_i + I - P_i, row-major, for a block Jacobi
  // preconditioner.
  std::vector<double>
  ComputeNodeBlocks() const;

  std::size_t
  GetNumberOfNodes() const
  {
    return m_Nodes;
  }

private:
  const SparseBlockMatrix<3> & m_Stiffness;
  const std::vector<double> &  m_Projector;
  unsigned int                 m_Threads;
  std::size_t                  m_Nodes;
  // The scratch of Apply, kept for the many products of a solve.
  mutable std::vector<double> m_Projected;
  mutable std::vector<double> m_Product;
};

} // namespace vexa

#endif
