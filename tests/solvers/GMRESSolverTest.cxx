#include "fem/GMRESSolver.h"

#include <gtest/gtest.h>

namespace
{

using vexa::GMRESSolver;
using VectorType = GMRESSolver::VectorType;

TEST(GMRESSolver, ReturnsStartWhenConvergedAndSolvesSmallSystems)
{
  // A = tridiagonal (4, -1) on 6 unknowns: symmetric positive definite.
  const GMRESSolver::LinearOperator A = [](const VectorType & x)
  {
    VectorType y(x.size());
    for (unsigned int i = 0; i < x.size(); ++i)
    {
      y[i] = 4.0f * x[i] - (i > 0 ? x[i - 1] : 0.0f) - (i + 1 < x.size() ? x[i + 1] : 0.0f);
    }
    return y;
  };
  VectorType solution(6);
  for (unsigned int i = 0; i < 6; ++i)
  {
    solution[i] = float(i) - 2.5f;
  }
  const VectorType b = A(solution);

  for (bool squared : { false, true })
  {
    SCOPED_TRACE(squared);
    GMRESSolver solver;
    solver.SetCompareSquaredResidual(squared);
    // Converged start: returned unchanged, bit for bit.
    solver.SetKrylovSteps(5);
    const VectorType same = solver.Solve(A, b, solution);
    for (unsigned int i = 0; i < 6; ++i)
    {
      EXPECT_EQ(same[i], solution[i]);
    }
    // Six Krylov steps span the whole space: exact up to rounding.
    solver.SetKrylovSteps(6);
    const VectorType x = solver.Solve(A, b, VectorType(6, 0.0f));
    EXPECT_LT((x - solution).inf_norm(), 1e-4f);
    // Restarted cycles of two steps converge too.
    solver.SetKrylovSteps(2);
    VectorType y(6, 0.0f);
    for (int cycle = 0; cycle < 20; ++cycle)
    {
      y = solver.Solve(A, b, y);
    }
    EXPECT_LT((y - solution).inf_norm(), 1e-3f);
  }
  // Zero right-hand side and zero start: nothing to do.
  const VectorType zero = GMRESSolver().Solve(A, VectorType(6, 0.0f), VectorType(6, 0.0f));
  EXPECT_EQ(zero.inf_norm(), 0.0f);
}

TEST(GMRESSolver, SquaredTestStopsWhereThePlainTestGoesOn)
{
  // A diagonal system whose residual estimate after one step lies between
  // the tolerance and its square root: the plain test takes more steps, the
  // squared one stops after the first.
  const GMRESSolver::LinearOperator A = [](const VectorType & x)
  {
    VectorType y(x);
    y[1] *= 2.0f;
    return y;
  };
  unsigned int                      products = 0;
  const GMRESSolver::LinearOperator counted = [&](const VectorType & x)
  {
    ++products;
    return A(x);
  };
  VectorType b(2);
  b[0] = 1.0f;
  b[1] = 0.005f;
  for (const auto & c : { std::make_pair(false, 2u), std::make_pair(true, 1u) })
  {
    SCOPED_TRACE(c.first);
    GMRESSolver solver;
    solver.SetCompareSquaredResidual(c.first);
    products = 0;
    solver.Solve(counted, b, VectorType(2, 0.0f));
    EXPECT_EQ(products, c.second);
  }
}

} // namespace
