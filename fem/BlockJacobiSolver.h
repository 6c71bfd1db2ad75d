#ifndef vexa_BlockJacobiSolver_h
#define vexa_BlockJacobiSolver_h

#include "fem/ElasticOperator.h"
#include "fem/IterativeSolver.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_matrix_fixed.h>

#include <vector>

namespace vexa
{

// Block Jacobi for K u = f on an elastic operator: every sweep sets
//   u_i <- K_ii^-1 (f_i - sum_(j != i) K_ij u_j)
// for all nodes at once, with held nodes kept at zero. It gives the first
// guess of a load step in a fixed, small amount of work.
class BlockJacobiSolver : public IterativeSolver
{
public:
  using MatrixType = vnl_matrix<float>;
  using Block = vnl_matrix_fixed<float, 3, 3>;

  // As many sweeps as the mass-effect model takes by default.
  BlockJacobiSolver()
    : IterativeSolver(10)
  {
  }

  // K_ii^-1 per node, or a tiny multiple of I where the block is (nearly)
  // singular, so that nodes of the fluid or the tumour barely move.
  static std::vector<Block>
  ComputePreconditioner(const ElasticOperator & K);

  // The displacement (n x 3) from zero for the forces (n x 3); held[i] keeps
  // node i at zero. Stops early once no node changes by the tolerance.
  MatrixType
  Solve(const ElasticOperator & K, const MatrixType & forces, const std::vector<unsigned char> & held) const;

  // mm: a sweep that moves no node this far has converged.
  static constexpr float Tolerance = 1e-5f;
  // Node blocks whose determinant lies below this are treated as singular;
  // their inverse becomes this multiple of I.
  static constexpr float SingularDeterminant = 1e-10f;
  static constexpr float SingularScale = 1e-10f;
};

} // namespace vexa

#endif
