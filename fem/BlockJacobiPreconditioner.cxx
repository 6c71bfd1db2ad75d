/*
 * Inverts the 3x3 diagonal blocks of a system once in SetBlocks, then applies the stored inverses
 * to a vector in Solve, node by node. SetBlocks must come first, since its block count sets how
 * many entries Solve reads and writes.
 */
#include "fem/BlockJacobiPreconditioner.h"

#include <algorithm>
#include <cmath>

namespace vexa
{

void
BlockJacobiPreconditioner::InvertBlock(const double * B, double * inverse)
{
  // Cofactors of the first row, used both for the determinant and as the first column of the
  // inverse.
  const double c00 = B[4] * B[8] - B[5] * B[7];
  const double c01 = B[5] * B[6] - B[3] * B[8];
  const double c02 = B[3] * B[7] - B[4] * B[6];
  const double det = B[0] * c00 + B[1] * c01 + B[2] * c02;
  const double scale = std::fabs(B[0]) + std::fabs(B[4]) + std::fabs(B[8]);
  if (det > SingularDeterminant * scale * scale * scale && scale > 0.0)
  {
    inverse[0] = c00 / det;
    inverse[1] = (B[2] * B[7] - B[1] * B[8]) / det;
    inverse[2] = (B[1] * B[5] - B[2] * B[4]) / det;
    inverse[3] = c01 / det;
    inverse[4] = (B[0] * B[8] - B[2] * B[6]) / det;
    inverse[5] = (B[2] * B[3] - B[0] * B[5]) / det;
    inverse[6] = c02 / det;
    inverse[7] = (B[1] * B[6] - B[0] * B[7]) / det;
    inverse[8] = (B[0] * B[4] - B[1] * B[3]) / det;
    return;
  }
  std::fill(inverse, inverse + 9, 0.0);
  for (unsigned int k = 0; k < 3; ++k)
  {
    // Index 4k picks the diagonal entries 0, 4 and 8.
    inverse[4 * k] = B[4 * k] > 0.0 ? 1.0 / B[4 * k] : 1.0;
  }
}

void
BlockJacobiPreconditioner::SetBlocks(const std::vector<double> & blocks)
{
  m_Inverses.resize(blocks.size());
  for (std::size_t i = 0; i + 9 <= blocks.size(); i += 9)
  {
    InvertBlock(blocks.data() + i, m_Inverses.data() + i);
  }
}

// r and z must not overlap, because Multiply3 writes each entry of z while it still reads r.
void
BlockJacobiPreconditioner::Solve(const double * r, double * z) const
{
  const std::size_t n = m_Inverses.size() / 9;
  for (std::size_t i = 0; i < n; ++i)
  {
    Multiply3(m_Inverses.data() + 9 * i, r + 3 * i, z + 3 * i);
  }
}

} // namespace vexa
