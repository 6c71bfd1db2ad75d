// The diffusion operator of linear tetrahedra, the implicit step's operator
// and the Jacobi sweeps on it.
#include "infiltration/InfiltrationFixtures.h"

#include "common/Exception.h"
#include "fem/ConjugateGradientSolver.h"
#include "fem/DiffusionOperator.h"
#include "fem/ImplicitDiffusionOperator.h"
#include "fem/ImplicitDiffusionSystem.h"
#include "fem/JacobiDiffusionSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{

using vexa::DiffusionOperator;
using vexa::ImplicitDiffusionOperator;
using vexa::JacobiDiffusionSolver;
using vexa::LinearTetrahedralMesh;
using VectorType = DiffusionOperator::VectorType;
using Matrix3 = DiffusionOperator::Matrix3;

// An anisotropic tensor, different along every axis and off the diagonal, so
// that a transposed or misindexed coupling shows.
Matrix3
Anisotropic(float scale)
{
  // Each diagonal entry of D exceeds the sum of the others in its row (2 against 0.7 in the
  // second), so the symmetric tensor is positive definite for any positive scale.
  Matrix3     T;
  const float D[3][3] = { { 3.0f, 0.5f, 0.0f }, { 0.5f, 2.0f, 0.2f }, { 0.0f, 0.2f, 1.0f } };
  for (unsigned int a = 0; a < 3; ++a)
  {
    for (unsigned int b = 0; b < 3; ++b)
    {
      T(a, b) = scale * D[a][b];
    }
  }
  return T;
}

// The 6 x 6 x 6 cube mesh of 2 mm cells, tensors varying from element to element.
class CubeOperator : public testing::Test
{
protected:
  void
  SetUp() override
  {
    grid = vexa_test::MakeCubeMesh(6, 2.0, { 0.5, 0.5, 0.5 });
    mesh.SetVTKMesh(grid);
    for (unsigned int e = 0; e < mesh.GetNumberOfElements(); ++e)
    {
      // The scale cycles through 13 values from 0.5 to 0.62, so using another element's tensor
      // would usually change the result.
      tensors.push_back(Anisotropic(0.5f + 0.01f * static_cast<float>(e % 13)));
    }
    // Needs the complete list, one tensor per element in the mesh's order. The operator is built
    // with two threads, the reference for the thread count test.
    K.Build(mesh, tensors, 2);
  }
  VectorType
  Sample() const
  {
    VectorType x(mesh.GetNumberOfNodes());
    for (unsigned int i = 0; i < x.size(); ++i)
    {
      // The values stay within 0 and 1, the range that the clamped operator keeps, and vary from
      // node to node, because a constant would give a zero product.
      x[i] = 0.5f + 0.5f * std::sin(0.37f * static_cast<float>(i));
    }
    return x;
  }
  vtkSmartPointer<vtkUnstructuredGrid> grid;
  LinearTetrahedralMesh                mesh;
  // Kept after the build because tests compute single elements and build further operators from
  // the same tensors.
  std::vector<Matrix3>                 tensors;
  DiffusionOperator                    K;
};

// A constant has no gradient and so no flux, hence every row of an element's couplings sums to
// zero. This is checked on every 17th element and then on the whole operator.
TEST_F(CubeOperator, CouplingsAreSymmetricAndAnnihilateConstants)
{
  for (unsigned int e = 0; e < mesh.GetNumberOfElements(); e += 17)
  {
    float couplings[16];
    DiffusionOperator::ComputeElementCouplings(
      mesh.GetElementMatrixData(e), mesh.GetElementVolumeData(e), tensors[e], couplings);
    float largest = 0.0f;
    for (float k : couplings)
    {
      // The largest coupling sets the scale of the tolerances, as the entries grow with the tensor
      // and the element size.
      largest = std::max(largest, std::fabs(k));
    }
    for (unsigned int a = 0; a < 4; ++a)
    {
      float rowSum = 0.0f;
      for (unsigned int b = 0; b < 4; ++b)
      {
        EXPECT_NEAR(couplings[4 * a + b], couplings[4 * b + a], 1e-6f * largest) << e;
        rowSum += couplings[4 * a + b];
      }
      EXPECT_NEAR(rowSum, 0.0f, 1e-5f * largest) << e;
      // Index 5a is the diagonal of the 4 x 4 array: 0, 5, 10, 15. These are positive because the
      // tensor is positive definite.
      EXPECT_GT(couplings[5 * a], 0.0f) << e;
    }
  }
  const VectorType y = K.Apply(VectorType(mesh.GetNumberOfNodes(), 0.75f));
  const float      scale = *std::max_element(K.GetDiagonal().begin(), K.GetDiagonal().end());
  // The exact product is zero, reached by cancelling terms about as large as the diagonal, so the
  // rounding error is judged against that.
  EXPECT_LT(y.inf_norm(), 1e-5f * scale);
}

TEST_F(CubeOperator, DiagonalMassesAndTheProductWithoutDiagonal)
{
  const unsigned int n = mesh.GetNumberOfNodes();
  // Every element's volume is shared by its four nodes: the masses add up to
  // the volume of the cube.
  double total = 0.0;
  for (float m : K.GetLumpedMass())
  {
    total += m;
  }
  EXPECT_NEAR(total, 12.0 * 12.0 * 12.0, 1e-3);
  const VectorType x = Sample();
  const VectorType full = K.Apply(x);
  const VectorType off = K.ApplyNoDiagonal(x);
  for (unsigned int i = 0; i < n; ++i)
  {
    // The stored diagonal includes the constant Floor, which the full product does not, so it is
    // taken off before comparing.
    const float expected = (K.GetDiagonal()[i] - DiffusionOperator::Floor) * x[i];
    ASSERT_NEAR(full[i] - off[i], expected, 1e-5f * K.GetDiagonal()[i]) << i;
  }
}

// The results must be exactly equal, not just close, so the order in which contributions are added
// to a node must not vary with the number of threads.
TEST_F(CubeOperator, ResultsDoNotDependOnTheThreadCount)
{
  const VectorType x = Sample();
  for (unsigned int threads : { 1u, 3u, 8u })
  {
    SCOPED_TRACE(threads);
    DiffusionOperator other;
    other.Build(mesh, tensors, threads);
    EXPECT_EQ(other.GetLumpedMass(), K.GetLumpedMass());
    EXPECT_EQ(other.GetDiagonal(), K.GetDiagonal());
    EXPECT_EQ(other.Apply(x), K.Apply(x));
    EXPECT_EQ(other.ApplyNoDiagonal(x), K.ApplyNoDiagonal(x));
    JacobiDiffusionSolver jacobi;
    jacobi.SetMaximumIterations(4);
    EXPECT_EQ(jacobi.Solve(other, 0.3f, x), jacobi.Solve(K, 0.3f, x));
  }
}

TEST_F(CubeOperator, ImplicitOperatorAndItsClamp)
{
  const float                     dt = 0.4f;
  const ImplicitDiffusionOperator implicit(K, dt);
  // Out of range at a corner and at the centre, NaN at the far corner: no
  // two of them share an element.
  const unsigned int low = 0, high = mesh.GetNumberOfNodes() / 2, nan = mesh.GetNumberOfNodes() - 1;
  VectorType         x = Sample();
  x[low] = -3.0f;
  x[high] = 2.5f;
  x[nan] = std::numeric_limits<float>::quiet_NaN();
  const VectorType Kx = K.Apply(x);
  // K couples a node to those it shares an element with, so the NaN may spread to the neighbours
  // of the far corner but not to the other two nodes.
  const VectorType y = implicit.Apply(x);
  const VectorType clamped = implicit.ApplyClamped(x);
  for (unsigned int i = 0; i < x.size(); ++i)
  {
    SCOPED_TRACE(i);
    if (!std::isnan(y[i]))
    {
      // Exact equality holds only if the operator rounds in this same order: multiply by dt,
      // divide by the mass, then add x.
      EXPECT_EQ(y[i], x[i] + dt * Kx[i] / K.GetLumpedMass()[i]);
    }
    // A comparison with NaN is false, so these two checks also show that no NaN survives the
    // clamp.
    EXPECT_GE(clamped[i], 0.0f);
    EXPECT_LE(clamped[i], 1.0f);
    if (y[i] > 0.0f && y[i] < 1.0f)
    {
      EXPECT_EQ(clamped[i], y[i]);
    }
  }
  EXPECT_TRUE(std::isnan(y[nan]));
  EXPECT_EQ(clamped[low], 0.0f);
  EXPECT_EQ(clamped[high], 1.0f);
  // NaN has no nearest bound, and the clamp's rule is to turn it into 0.
  EXPECT_EQ(clamped[nan], 0.0f);
}

TEST_F(CubeOperator, JacobiSweepsSolveEachRowForItsOwnNode)
{
  const float           dt = 0.5f;
  const VectorType      u = Sample();
  JacobiDiffusionSolver jacobi;
  jacobi.SetMaximumIterations(0);
  // Without a sweep the solver returns its starting guess, which is the right-hand side u.
  EXPECT_EQ(jacobi.Solve(K, dt, u), u);
  // One sweep: p_i = (u_i - dt e_i / m_i) / (K_ii dt / m_i + 1), e = (K - diag K) u.
  jacobi.SetMaximumIterations(1);
  const VectorType p = jacobi.Solve(K, dt, u);
  const VectorType e = K.ApplyNoDiagonal(u);
  for (unsigned int i = 0; i < u.size(); ++i)
  {
    const float m = K.GetLumpedMass()[i];
    // Row i of the implicit step is solved for p_i with its neighbours held at u. For u = 0.5, e =
    // -0.2, K_ii = 0.6, m = 2 and dt = 0.5 this is 0.55 / 1.15 = 0.478. Exact equality again
    // requires the solver's order of operations, so K_ii is divided by m before it is multiplied
    // by dt.
    ASSERT_EQ(p[i], (u[i] - dt * e[i] / m) / (K.GetDiagonal()[i] / m * dt + 1.0f)) << i;
  }
  // More sweeps approach the solution of the implicit step.
  jacobi.SetMaximumIterations(200);
  const VectorType q = jacobi.Solve(K, dt, u);
  // The implicit operator maps the new values back to the old ones, so its result minus u vanishes
  // at the solution.
  const VectorType residual = ImplicitDiffusionOperator(K, dt).Apply(q) - u;
  EXPECT_LT(residual.inf_norm(), 1e-4f);
}

TEST_F(CubeOperator, AssembledSystemSolvesTheImplicitStep)
{
  const float                dt = 0.7f;
  const VectorType           u = Sample();
  vexa::SparseBlockMatrix<1> assembled;
  vexa::ImplicitDiffusionSystem::Assemble(K, assembled, 3);
  // The time step enters here and not in the assembly above.
  const vexa::ImplicitDiffusionSystem system(K, assembled, dt, 2);
  // The assembled product is the row product in double precision.
  std::vector<double> x(u.begin(), u.end()), y(u.size());
  system.Apply(x.data(), y.data());
  const VectorType Ku = K.Apply(u);
  for (unsigned int i = 0; i < u.size(); ++i)
  {
    // The system is the implicit step with each row multiplied by its node's mass, M + dt K.
    // Unlike the form divided by the mass, it is symmetric, as conjugate gradients require.
    ASSERT_NEAR(y[i], K.GetLumpedMass()[i] * u[i] + dt * Ku[i], 1e-5 * K.GetDiagonal()[i]) << i;
  }
  vexa::ConjugateGradientSolver solver;
  solver.SetTolerance(1e-10);
  // x still holds u, so the solve starts from the old values.
  const vexa::ConjugateGradientSolver::Result result =
    solver.Solve([&](const double * in, double * out) { system.Apply(in, out); },
                 [&](const double * r, double * z) { system.SolveDiagonal(r, z); },
                 system.RightHandSide(u),
                 x);
  EXPECT_TRUE(result.converged);
  VectorType p(u.size());
  for (unsigned int i = 0; i < u.size(); ++i)
  {
    p[i] = static_cast<float>(x[i]);
  }
  // The solution is checked with the single precision operator, which does not use the assembled
  // matrix. The bound is therefore much looser than the solver's tolerance.
  EXPECT_LT((ImplicitDiffusionOperator(K, dt).Apply(p) - u).inf_norm(), 1e-5f);
}

TEST_F(CubeOperator, WrongLengthsRaiseTheSetErrors)
{
  using Operation = std::function<void(const VectorType &)>;
  ImplicitDiffusionOperator implicit(K, 0.1f);
  JacobiDiffusionSolver     jacobi;
  // The texts a model sets, with and without a source and line.
  K.SetInputSizeErrors({ "full", "kelvane/Model", 12 }, { "off" });
  // A text given with a source and line is reported behind a prefix naming them, while a text
  // given alone is reported as it is.
  implicit.SetInputSizeError({ "implicit", "kelvane/Model", 34 });
  jacobi.SetInputSizeError({ "jacobi" });
  const struct
  {
    Operation   call;
    std::string text;
  } cases[] = {
    { [&](const VectorType & x) { K.Apply(x); }, "vexa::Exception, in kelvane/Model line 12\nfull" },
    { [&](const VectorType & x) { K.ApplyNoDiagonal(x); }, "off" },
    { [&](const VectorType & x) { implicit.ApplyClamped(x); }, "vexa::Exception, in kelvane/Model line 34\nimplicit" },
    // The unclamped operator leaves the check to the diffusion operator.
    { [&](const VectorType & x) { implicit.Apply(x); }, "vexa::Exception, in kelvane/Model line 12\nfull" },
    { [&](const VectorType & x) { jacobi.Solve(K, 0.1f, x); }, "jacobi" },
  };
  const unsigned int n = mesh.GetNumberOfNodes();
  for (const auto & c : cases)
  {
    // One entry too few and one too many, so a check for only one of them would fail.
    for (unsigned int length : { n - 1, n + 1 })
    {
      SCOPED_TRACE(c.text + ", length " + std::to_string(length));
      // This text stays in place if nothing is thrown, and the comparison below then fails with a
      // clear message.
      std::string text = "no exception";
      testing::internal::CaptureStderr();
      try
      {
        c.call(VectorType(length, 0.5f));
      }
      catch (const std::exception & e)
      {
        text = e.what();
      }
      // Placed after the handler so that the capture ends on both paths. GoogleTest allows only
      // one at a time, and the next case starts another.
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(text, c.text);
    }
  }
}

} // namespace
