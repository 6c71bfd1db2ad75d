/*
 * Solves for nodal displacements by repeated sweeps over one elastic operator.
 * ComputePreconditioner runs once per solve; each sweep then takes one off-diagonal product,
 * applies the inverted node blocks to what is left of the forces, and measures the largest node
 * movement. The sweeps end at the iteration cap or when that movement falls below Tolerance.
 */
#include "fem/BlockJacobiSolver.h"

#include "common/ParallelFor.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_vector_fixed.h>

#include <algorithm>
#include <cmath>

namespace vexa
{

std::vector<BlockJacobiSolver::Block>
BlockJacobiSolver::ComputePreconditioner(const ElasticOperator & K)
{
  const unsigned int n = K.GetNumberOfNodes();
  std::vector<Block> preconditioner(n);
  ParallelFor(K.GetNumberOfThreads(),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t node = begin; node < end; ++node)
                {
                  const unsigned int i = static_cast<unsigned int>(node);
                  Block              block;
                  K.GetNodeBlock(i, block.data_block());
                  // The comparison is signed, so a block with a negative determinant gets the
                  // scaled identity as well.
                  if (vnl_determinant(block) < SingularDeterminant)
                  {
                    preconditioner[i].set_identity();
                    preconditioner[i] *= SingularScale;
                  }
                  else
                  {
                    preconditioner[i] = vnl_svd<float>(block.as_ref(), 0.0f).inverse();
                  }
                }
              });
  return preconditioner;
}

BlockJacobiSolver::MatrixType
BlockJacobiSolver::Solve(const ElasticOperator &            K,
                         const MatrixType &                 forces,
                         const std::vector<unsigned char> & held) const
{
  const unsigned int       n = K.GetNumberOfNodes();
  const std::vector<Block> preconditioner = ComputePreconditioner(K);
  MatrixType               displacement(n, 3, 0.0f);
  for (unsigned int iteration = 1; iteration <= this->GetMaximumIterations(); ++iteration)
  {
    this->ShowIteration(iteration);
    const ElasticOperator::VectorType u(displacement.data_block(), 3 * n);
    // The product is taken once, before the node loop, from a copy of the last sweep's
    // displacement, so overwriting displacement inside the loop cannot affect later nodes. In the
    // first sweep u is zero and w is just the preconditioned force.
    const ElasticOperator::VectorType coupling = K.ApplyNoDiagonal(u);
    float                             largestChange = 0.0f;
    for (unsigned int i = 0; i < n; ++i)
    {
      // A held node keeps w at zero, so it adds nothing to largestChange.
      vnl_vector_fixed<float, 3> w(0.0f);
      if (!held[i])
      {
        for (unsigned int k = 0; k < 3; ++k)
        {
          w[k] = forces(i, k) - coupling[3 * i + k];
        }
        w = preconditioner[i] * w;
      }
      float change = 0.0f;
      for (unsigned int k = 0; k < 3; ++k)
      {
        const float d = w[k] - displacement(i, k);
        change += d * d;
        displacement(i, k) = w[k];
      }
      largestChange = std::max(largestChange, std::sqrt(change));
    }
    if (largestChange < Tolerance)
    {
      break;
    }
  }
  return displacement;
}

} // namespace vexa
