/*
 * Checks the conjugate gradient solver on operators passed as functions, so no matrix is stored. A
 * system with a known solution is solved to tolerance, then cut short by an iteration cap, then
 * given a zero right-hand side. Further tests cover an operator that is not positive definite and
 * the reproducibility of the threaded inner product. The preconditioner used here is a plain copy,
 * which leaves the iteration unpreconditioned.
 */
#include "fem/ConjugateGradientSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

using vexa::ConjugateGradientSolver;

// The 1-D Laplacian with Dirichlet ends plus a shift: tridiagonal
// (-1, 2 + shift, -1), symmetric positive definite.
ConjugateGradientSolver::Operator
Laplacian(std::size_t n, double shift)
{
  // Captured by value, because the returned function outlives the parameters.
  return [n, shift](const double * x, double * y)
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      // The missing neighbour at each end counts as zero. For n = 3, shift 0.01 and x = 1 1 1, y
      // is 1.01 0.01 1.01.
      y[i] = (2.0 + shift) * x[i] - (i > 0 ? x[i - 1] : 0.0) - (i + 1 < n ? x[i + 1] : 0.0);
    }
  };
}

TEST(ConjugateGradient, ConvergesReportsItsResidualAndStopsAtTheCap)
{
  const std::size_t                       n = 2000;
  const ConjugateGradientSolver::Operator A = Laplacian(n, 0.01);
  const ConjugateGradientSolver::Operator none = [n](const double * r, double * z)
  { std::memcpy(z, r, n * sizeof(double)); };
  // b = A x* for a known x*.
  std::vector<double> expected(n), b(n);
  for (std::size_t i = 0; i < n; ++i)
  {
    expected[i] = std::sin(0.01 * double(i)) + 0.5;
  }
  A(expected.data(), b.data());

  ConjugateGradientSolver solver;
  solver.SetTolerance(1e-10);
  std::vector<double>                   x(n, 0.0);
  const ConjugateGradientSolver::Result done = solver.Solve(A, none, b, x);
  EXPECT_TRUE(done.converged);
  EXPECT_FALSE(done.breakdown);
  EXPECT_LE(done.relativeResidual, 1e-9);
  double error = 0.0;
  for (std::size_t i = 0; i < n; ++i)
  {
    error = std::max(error, std::fabs(x[i] - expected[i]));
  }
  // The eigenvalues of A lie above the shift 0.01, so the error norm is at most 100 times the
  // residual norm.
  EXPECT_LT(error, 1e-6);

  // The tolerance set above still applies. With eigenvalues between 0.01 and 4.01, five iterations
  // are far too few to reach it.
  solver.SetMaximumIterations(5);
  std::vector<double>                   y(n, 0.0);
  const ConjugateGradientSolver::Result capped = solver.Solve(A, none, b, y);
  EXPECT_FALSE(capped.converged);
  EXPECT_EQ(capped.iterations, 5u);
  EXPECT_GT(capped.relativeResidual, 1e-3);

  // A zero right-hand side needs no iteration and gives zero.
  std::vector<double> zero(n, 0.0), z(n, 3.0);
  // z starts at 3, so returning the initial guess untouched would fail the comparison below.
  const auto          trivial = solver.Solve(A, none, zero, z);
  EXPECT_TRUE(trivial.converged);
  EXPECT_EQ(trivial.iterations, 0u);
  EXPECT_EQ(z, zero);
}

TEST(ConjugateGradient, NegativeCurvatureIsReportedNotHidden)
{
  const std::size_t                       n = 10;
  const ConjugateGradientSolver::Operator negative = [n](const double * x, double * y)
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      y[i] = -x[i];
    }
  };
  const ConjugateGradientSolver::Operator none = [n](const double * r, double * z)
  { std::memcpy(z, r, n * sizeof(double)); };
  std::vector<double>     b(n, 1.0), x(n, 0.0);
  ConjugateGradientSolver solver;
  // From x = 0 the first direction is b itself, and its curvature is b.Ab = -10, where conjugate
  // gradients need a positive value.
  const auto              result = solver.Solve(negative, none, b, x);
  EXPECT_TRUE(result.breakdown);
  EXPECT_FALSE(result.converged);
  EXPECT_TRUE(std::isfinite(result.relativeResidual));
}

// Inner products long enough to be split over threads give the same bits
// for every thread count.
TEST(ConjugateGradient, InnerProductsDoNotDependOnTheThreadCount)
{
  const std::size_t   n = (1u << 19) + 123;
  std::vector<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i)
  {
    // Terms of mixed sign and size make the rounded sum depend on the order of addition, so a
    // split that varied with the thread count could show.
    a[i] = std::sin(double(i)) * 1e3;
    b[i] = std::cos(0.5 * double(i));
  }
  ConjugateGradientSolver one, four;
  one.SetNumberOfThreads(1);
  four.SetNumberOfThreads(4);
  const double d1 = one.Dot(a.data(), b.data(), n);
  const double d4 = four.Dot(a.data(), b.data(), n);
  // Compares the bits, since == would accept 0 and -0 as equal.
  EXPECT_EQ(std::memcmp(&d1, &d4, sizeof(double)), 0);
}

} // namespace
