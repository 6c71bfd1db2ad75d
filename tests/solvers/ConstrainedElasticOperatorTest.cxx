// The constrained stiffness system of the converged elastic solve and its
// block Jacobi preconditioner.
#include "fem/ConstrainedElasticOperator.h"
#include "fem/BlockJacobiPreconditioner.h"
#include "fem/SparseBlockMatrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace
{

using vexa::BlockJacobiPreconditioner;
using vexa::ConstrainedElasticOperator;
using vexa::SparseBlockMatrix;

TEST(BlockJacobiPreconditioner, InvertsBlocksAndFallsBackToTheDiagonal)
{
  const struct
  {
    const char *          name;
    std::array<double, 9> block;
    bool                  invertible;
  } cases[] = {
    { "symmetric positive definite", { 4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2 }, true },
    { "tiny but well conditioned", { 4e-9, 1e-9, 0, 1e-9, 3e-9, 0, 0, 0, 2e-9 }, true },
    { "rank one", { 1, 1, 1, 1, 1, 1, 1, 1, 1 }, false },
    { "zero", { 0, 0, 0, 0, 0, 0, 0, 0, 0 }, false },
    { "negative diagonal", { -2, 0, 0, 0, 0, 0, 0, 0, 5 }, false },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    double inverse[9];
    BlockJacobiPreconditioner::InvertBlock(c.block.data(), inverse);
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        if (c.invertible)
        {
          double product = 0.0;
          for (unsigned int m = 0; m < 3; ++m)
          {
            product += inverse[3 * r + m] * c.block[3 * m + k];
          }
          EXPECT_NEAR(product, r == k ? 1.0 : 0.0, 1e-12) << r << "," << k;
        }
        else
        {
          const double d = c.block[4 * r];
          EXPECT_EQ(inverse[3 * r + k], r != k ? 0.0 : (d > 0.0 ? 1.0 / d : 1.0)) << r << "," << k;
        }
      }
    }
  }
  // Solve applies each node's inverse to its own three entries.
  BlockJacobiPreconditioner preconditioner;
  preconditioner.SetBlocks({ 2, 0, 0, 0, 4, 0, 0, 0, 8, /* */ 1, 0, 0, 0, 1, 0, 0, 0, 0.5 });
  const double r[6] = { 2, 4, 8, 1, 2, 3 };
  double       z[6];
  preconditioner.Solve(r, z);
  const double expected[6] = { 1, 1, 1, 1, 2, 6 };
  for (unsigned int k = 0; k < 6; ++k)
  {
    EXPECT_EQ(z[k], expected[k]) << k;
  }
}

// Two nodes joined by a spring along x of stiffness 2 in every direction
// (K = [S -S; -S S] with S = 2 I), node 0 free, node 1 sliding on the plane
// with normal x, or fixed.
class TwoNodes : public testing::Test
{
protected:
  void
  SetUp() override
  {
    const std::vector<std::size_t>                 offsets = { 0, 1, 2 };
    const std::vector<std::array<unsigned int, 4>> ids = { { 0, 1, 0, 1 }, { 1, 0, 1, 0 } };
    // Each row lists both nodes twice; half the spring on each listing.
    K.Assemble(
      2,
      offsets,
      [&](std::size_t entry) { return ids[entry].data(); },
      [&](std::size_t entry, unsigned int b, unsigned int r, unsigned int c)
      { return r != c ? 0.0f : (ids[entry][b] == entry ? 1.0f : -1.0f); },
      1);
  }
  std::vector<double>
  Projector(bool fixed) const
  {
    std::vector<double> P = { 1, 0, 0, 0, 1, 0, 0, 0, 1, /* */ 0, 0, 0, 0, 1, 0, 0, 0, 1 };
    if (fixed)
    {
      std::fill(P.begin() + 9, P.end(), 0.0);
    }
    return P;
  }
  SparseBlockMatrix<3> K;
};

TEST_F(TwoNodes, ConstrainedSystemActsOnAdmissibleMotionsOnly)
{
  for (bool fixed : { false, true })
  {
    SCOPED_TRACE(fixed ? "fixed" : "sliding");
    const std::vector<double>        P = Projector(fixed);
    const ConstrainedElasticOperator A(K, P, 1);
    ASSERT_EQ(A.GetNumberOfNodes(), 2u);
    // Columns of P K P + I - P, one unit vector at a time.
    double columns[6][6];
    for (unsigned int j = 0; j < 6; ++j)
    {
      double x[6] = {};
      x[j] = 1.0;
      A.Apply(x, columns[j]);
    }
    for (unsigned int i = 0; i < 6; ++i)
    {
      for (unsigned int j = 0; j < 6; ++j)
      {
        const bool   admissible_i = P[9 * (i / 3) + 4 * (i % 3)] != 0.0;
        const bool   admissible_j = P[9 * (j / 3) + 4 * (j % 3)] != 0.0;
        const double stiffness = i % 3 != j % 3 ? 0.0 : (i / 3 == j / 3 ? 2.0 : -2.0);
        const double expected = admissible_i && admissible_j ? stiffness : (i == j ? 1.0 : 0.0);
        EXPECT_EQ(columns[j][i], expected) << i << "," << j;
      }
    }
    // The node blocks are the diagonal blocks of that matrix.
    const std::vector<double> blocks = A.ComputeNodeBlocks();
    for (unsigned int i = 0; i < 2; ++i)
    {
      for (unsigned int r = 0; r < 3; ++r)
      {
        for (unsigned int c = 0; c < 3; ++c)
        {
          EXPECT_EQ(blocks[9 * i + 3 * r + c], columns[3 * i + c][3 * i + r]) << i << ": " << r << "," << c;
        }
      }
    }
    // Project applies P node by node.
    const double f[6] = { 1, 2, 3, 4, 5, 6 };
    double       b[6];
    A.Project(f, b);
    const double expected[2][6] = { { 1, 2, 3, 0, 5, 6 }, { 1, 2, 3, 0, 0, 0 } };
    for (unsigned int k = 0; k < 6; ++k)
    {
      EXPECT_EQ(b[k], expected[fixed][k]) << k;
    }
  }
}

} // namespace
