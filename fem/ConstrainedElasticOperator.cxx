/*
 * Applies a stiffness matrix restricted by a 3 x 3 projector per node, without forming the
 * restricted matrix. Apply projects the input, multiplies by the stiffness, projects again and
 * adds back the part of the input that the projector removed; ComputeNodeBlocks evaluates the same
 * expression for single nodes. Calls to Apply on one object share two scratch vectors, so they
 * must not overlap.
 */
#include "fem/ConstrainedElasticOperator.h"

#include "fem/BlockJacobiPreconditioner.h"

namespace vexa
{

// m_Nodes is declared before the scratch vectors, so it is already set when their lengths are
// computed.
ConstrainedElasticOperator::ConstrainedElasticOperator(const SparseBlockMatrix<3> & stiffness,
                                                       const std::vector<double> &  projector,
                                                       unsigned int                 threads)
  : m_Stiffness(stiffness)
  , m_Projector(projector)
  , m_Threads(threads)
  , m_Nodes(projector.size() / 9)
  , m_Projected(3 * m_Nodes)
  , m_Product(3 * m_Nodes)
{
}

void
ConstrainedElasticOperator::Project(const double * in, double * out) const
{
  for (std::size_t i = 0; i < m_Nodes; ++i)
  {
    Multiply3(m_Projector.data() + 9 * i, in + 3 * i, out + 3 * i);
  }
}

void
ConstrainedElasticOperator::Apply(const double * x, double * y) const
{
  this->Project(x, m_Projected.data());
  m_Stiffness.Multiply(m_Projected.data(), m_Product.data(), m_Threads);
  for (std::size_t i = 0; i < m_Nodes; ++i)
  {
    double Py[3];
    Multiply3(m_Projector.data() + 9 * i, m_Product.data() + 3 * i, Py);
    for (unsigned int k = 0; k < 3; ++k)
    {
      const std::size_t j = 3 * i + k;
      y[j] = Py[k] + x[j] - m_Projected[j];
    }
  }
}

std::vector<double>
ConstrainedElasticOperator::ComputeNodeBlocks() const
{
  std::vector<double> blocks(9 * m_Nodes);
  for (std::size_t i = 0; i < m_Nodes; ++i)
  {
    const double * P = m_Projector.data() + 9 * i;
    double         K[9], PK[9];
    m_Stiffness.DiagonalBlock(i, K);
    double * B = blocks.data() + 9 * i;
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
      {
        PK[3 * r + c] = P[3 * r] * K[c] + P[3 * r + 1] * K[3 + c] + P[3 * r + 2] * K[6 + c];
      }
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
      {
        // A node with P = 0 gets the identity block, which keeps it invertible.
        B[3 * r + c] =
          PK[3 * r] * P[c] + PK[3 * r + 1] * P[3 + c] + PK[3 * r + 2] * P[6 + c] + (r == c ? 1.0 : 0.0) - P[3 * r + c];
      }
    }
  }
  return blocks;
}

} // namespace vexa
