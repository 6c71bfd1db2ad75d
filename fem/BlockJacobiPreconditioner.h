#ifndef vexa_BlockJacobiPreconditioner_h
#define vexa_BlockJacobiPreconditioner_h

#include <cstddef>
#include <vector>

namespace vexa
{

// z = D^-1 r for the block diagonal D of a system with 3 unknowns per node:
// the preconditioner of the conjugate-gradient solves, in double precision.
class BlockJacobiPreconditioner
{
public:
  // The node blocks, row-major 3 x 3 each, inverted at once.
  void
  SetBlocks(const std::vector<double> & blocks);

  // z = D^-1 r, n blocks of 3 entries.
  void
  Solve(const double * r, double * z) const;

  // The inverse of a symmetric positive definite 3 x 3 block by cofactors;
  // the inverse of its diagonal (1 where that is not positive) when the
  // block is too close to singular for that.
  static void
  InvertBlock(const double * B, double * inverse);

  // A block counts as singular when its determinant lies below this times
  // the cube of its trace's scale.
  static constexpr double SingularDeterminant = 1e-12;

private:
  std::vector<double> m_Inverses;
};

// y = M x for a row-major 3 x 3 matrix.
inline void
Multiply3(const double * M, const double * x, double * y)
{
  for (unsigned int r = 0; r < 3; ++r)
  {
    y[r] = M[3 * r] * x[0] + M[3 * r + 1] * x[1] + M[3 * r + 2] * x[2];
  }
}

} // namespace vexa

#endif
