/*
 * Checks the diffusion system that PrepareDiffusion builds from a mesh, its labels and its
 * tensors. On a single tetrahedron the products, lumped masses, diagonal, clamped implicit
 * operator and Jacobi solver are compared with an element matrix worked out independently in
 * double precision. Larger cube meshes then cover what one element cannot show: constants in the
 * kernel, results that are equal for different thread counts, and a full update that solves its
 * backward Euler system. The order of calls matters throughout: settings and UseGrid come first,
 * then PrepareDiffusion, then the operators, and a product on a mesh that was not prepared has to
 * raise an error.
 */
#include "InfiltrationFixtures.h"

#include "common/Exception.h"

#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix_fixed.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{

using namespace vexa_test;
using VectorType = vnl_vector<float>;

// The diffusion matrix of one tetrahedron with tensor T, from its node
// positions in double precision: K_ij = g_i . T g_j V with g_i the gradient
// of node i's linear shape function.
struct DenseTetrahedron
{
  double K[4][4];
  double volume;

  DenseTetrahedron(const std::array<std::array<double, 3>, 4> & p, const vnl_matrix_fixed<double, 3, 3> & T)
  {
    // Column j of M is (x, y, z, 1) of node j. Since A M = I, row i of the inverse A holds the
    // coefficients of the linear function that is 1 at node i and 0 at the other three, so A(i,
    // 0..2) is the gradient g_i.
    vnl_matrix_fixed<double, 4, 4> M;
    for (unsigned int j = 0; j < 4; ++j)
    {
      for (unsigned int a = 0; a < 3; ++a)
      {
        M(a, j) = p[j][a];
      }
      M(3, j) = 1.0;
    }
    // The sign of the determinant depends on the order of the nodes, so the absolute value is
    // taken.
    volume = std::fabs(vnl_det(M)) / 6.0;
    const vnl_matrix_fixed<double, 4, 4> A = vnl_inverse(M);
    for (unsigned int i = 0; i < 4; ++i)
    {
      for (unsigned int j = 0; j < 4; ++j)
      {
        double sum = 0;
        for (unsigned int a = 0; a < 3; ++a)
        {
          for (unsigned int b = 0; b < 3; ++b)
          {
            sum += A(i, a) * T(a, b) * A(j, b);
          }
        }
        // The gradients are constant over the element, so integrating g_i . T g_j only multiplies
        // it by the volume.
        K[i][j] = sum * volume;
      }
    }
  }
};

// One tetrahedron of white matter (right angle at node 0, edges 3, 4 and 2)
// in a uniform anisotropic tensor field.
class SingleTetrahedron : public testing::Test
{
protected:
  // The multiplier is set before PrepareDiffusion because it enters the element tensor. Label 1
  // everywhere selects the white matter rule, so the expected tensor is 2 D plus 1e-4 on the
  // diagonal, for example T(0, 0) = 6.0001 and T(0, 1) = 1.
  void
  SetUp() override
  {
    labels = MakeLabels(10, 10, 10, [](int, int, int) -> unsigned char { return 1; });
    tensors = MakeUniformTensors(labels, { 3.0f, 0.5f, 0.0f, 2.0f, 0.2f, 1.0f });
    generator.SetWhiteMatterTensorMultiplier(2.0f);
    generator.SetTimeStep(0.5f);
    generator.UseGrid(MakeGrid({ nodes[0], nodes[1], nodes[2], nodes[3] }, { { 0, 1, 2, 3 } }), labels, tensors);
    generator.PrepareDiffusion();
    vnl_matrix_fixed<double, 3, 3> T;
    // The same tensor as the six values above, written out as a full symmetric matrix.
    const double                   D[3][3] = { { 3.0, 0.5, 0.0 }, { 0.5, 2.0, 0.2 }, { 0.0, 0.2, 1.0 } };
    for (unsigned int a = 0; a < 3; ++a)
    {
      for (unsigned int b = 0; b < 3; ++b)
      {
        T(a, b) = 2.0 * D[a][b] + (a == b ? 1e-4 : 0.0);
      }
    }
    dense = std::make_unique<DenseTetrahedron>(nodes, T);
  }
  // K x (or (K - diag K) x) from the dense matrix.
  std::array<double, 4>
  Multiply(const VectorType & x, bool withDiagonal) const
  {
    std::array<double, 4> y{};
    for (unsigned int i = 0; i < 4; ++i)
    {
      for (unsigned int j = 0; j < 4; ++j)
      {
        // Without the diagonal, row i sums only over the other three nodes, which is the part a
        // Jacobi step moves to the right-hand side.
        if (withDiagonal || i != j)
        {
          y[i] += dense->K[i][j] * x[j];
        }
      }
    }
    return y;
  }

  // The three edges at node 0 lie along the axes, so V = 3 * 4 * 2 / 6 = 4 and each node's lumped
  // mass V / 4 is 1. The tests below rely on that mass when they leave out or divide by 1.
  const std::array<std::array<double, 3>, 4> nodes = { { { 2, 2, 2 }, { 5, 2, 2 }, { 2, 6, 2 }, { 2, 2, 4 } } };
  LabelImageType::Pointer                    labels;
  TensorImageType::Pointer                   tensors;
  InfiltrationGenerator                      generator;
  std::unique_ptr<DenseTetrahedron>          dense;
};

// The entries of x differ and include a negative one, so mixed-up nodes or signs change the
// products. No value has to lie in [0, 1] here, as these two products are linear and unclamped.
TEST_F(SingleTetrahedron, ProductsMassesAndDiagonalMatchTheElementMatrix)
{
  ASSERT_NEAR(dense->volume, 4.0, 1e-12);
  VectorType x(4);
  x[0] = 0.3f;
  x[1] = -1.2f;
  x[2] = 2.0f;
  x[3] = 0.7f;
  const VectorType            full = generator.GetDiffusionOperator().Apply(x);
  const VectorType            offDiagonal = generator.GetDiffusionOperator().ApplyNoDiagonal(x);
  const std::array<double, 4> expectedFull = Multiply(x, true);
  const std::array<double, 4> expectedOff = Multiply(x, false);
  for (unsigned int i = 0; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    // The 1 + |expected| factor keeps an absolute tolerance for entries near zero, where a purely
    // relative one would reject single-precision rounding.
    EXPECT_NEAR(full[i], expectedFull[i], 1e-5 * (1 + std::fabs(expectedFull[i])));
    EXPECT_NEAR(offDiagonal[i], expectedOff[i], 1e-5 * (1 + std::fabs(expectedOff[i])));
    EXPECT_NEAR(generator.LumpedMass()[i], 1.0, 1e-6); // V / 4 + 1e-10
    // A purely relative tolerance works here because K_ii = V g_i . T g_i is positive; K_11, for
    // instance, is 4 * 6.0001 / 9, about 2.667.
    EXPECT_NEAR(generator.Diagonal()[i], dense->K[i][i], 1e-5 * dense->K[i][i]);
  }
}

// The first input lies below, inside and above the range and has a NaN. As K couples all four
// nodes, an unhandled NaN would spread to each output, and the comparisons below fail for NaN.
TEST_F(SingleTetrahedron, ImplicitDiffusionStaysInRange)
{
  VectorType x(4);
  x[0] = -3.0f;
  x[1] = 0.5f;
  x[2] = 2.5f;
  x[3] = std::numeric_limits<float>::quiet_NaN();
  const VectorType y = generator.GetImplicitDiffusionOperator().ApplyClamped(x);
  for (unsigned int i = 0; i < 4; ++i)
  {
    EXPECT_GE(y[i], 0.0f) << i;
    EXPECT_LE(y[i], 1.0f) << i;
  }
  // Inside the range the operator is x + dt M^-1 K x.
  VectorType inside(4);
  // Values close to 0.5 keep the result clear of both bounds. Node 1 has (K x)_1 = -0.05 * 2.667 +
  // 0.05 * 0.333 = -0.117, because a constant 0.5 contributes nothing, so it moves from 0.45 to
  // 0.45 - 0.5 * 0.117 = 0.392.
  inside[0] = 0.5f;
  inside[1] = 0.45f;
  inside[2] = 0.55f;
  inside[3] = 0.5f;
  const VectorType            z = generator.GetImplicitDiffusionOperator().ApplyClamped(inside);
  const std::array<double, 4> Kx = Multiply(inside, true);
  for (unsigned int i = 0; i < 4; ++i)
  {
    const double expected = inside[i] + 0.5 * Kx[i] / 1.0;
    // If the expected value left the range, clamping would change the result and the comparison
    // would no longer test the formula.
    ASSERT_GT(expected, 0.0);
    ASSERT_LT(expected, 1.0);
    EXPECT_NEAR(z[i], expected, 1e-5) << i;
  }
}

TEST_F(SingleTetrahedron, JacobiWithoutIterationsCleansHoldsTheTumourAndSmooths)
{
  generator.SetInfiltrationSolverIterations(0);
  // Node 1 is marked as tumour, so its input of -1 must be replaced by 1. Clamping alone would
  // make it 0 and give a mean of 0.375 instead of 0.625.
  generator.TumorNodes().Append(1);
  VectorType u(4);
  u[0] = std::numeric_limits<float>::quiet_NaN();
  u[1] = -1.0f; // a tumour node
  u[2] = 2.0f;
  u[3] = 0.5f;
  // Cleaned (0, 1, 1, 0.5); one element, so every node gets the mean.
  const VectorType q = generator.JacobiDiffusion(u);
  for (unsigned int i = 0; i < 4; ++i)
  {
    EXPECT_NEAR(q[i], 0.625f, 1e-6) << i;
  }
}

// With one iteration the result is the row solution r, clamped and then averaged over the only
// element, so the four outputs are equal. Node 0 contributes 0.8 / (6.73 * 0.5 + 1) = 0.183, and
// node 1, fed by e_1 = -3 * 0.8 = -2.4, contributes 1.2 / 2.333 = 0.514.
TEST_F(SingleTetrahedron, OneJacobiIterationSolvesEachRowForItsOwnNode)
{
  generator.SetInfiltrationSolverIterations(1);
  VectorType u(4, 0.0f);
  u[0] = 0.8f;
  // r_i = (u_i - dt e_i / m_i) / (K_ii dt / m_i + 1) with e = (K - diag K) u and
  // m_i = 1: node 0, whose neighbours are all 0, gets u_0 / (K_00 dt + 1).
  const std::array<double, 4> e = Multiply(u, false);
  // Row 0 without its diagonal meets only zeros in u, so the sum is exactly zero and not merely
  // small.
  ASSERT_EQ(e[0], 0.0);
  double mean = 0;
  for (unsigned int i = 0; i < 4; ++i)
  {
    const double r = (u[i] - 0.5 * e[i]) / (dense->K[i][i] * 0.5 + 1.0);
    // Each r is clamped before it enters the mean; clamping the mean afterwards could give another
    // value.
    mean += std::min(std::max(r, 0.0), 1.0) / 4.0;
  }
  const VectorType q = generator.JacobiDiffusion(u);
  for (unsigned int i = 0; i < 4; ++i)
  {
    EXPECT_NEAR(q[i], mean, 1e-6) << i;
  }
}

// The whole text is compared, location included, so each operation has to raise its own error and
// not that of another operation it may share code with.
TEST_F(SingleTetrahedron, WrongLengthsRaiseTheErrorOfTheOperationCalled)
{
  using Operation = std::function<void(const VectorType &)>;
  const struct
  {
    Operation   call;
    std::string text;
  } cases[] = {
    { [&](const VectorType & x) { generator.GetDiffusionOperator().Apply(x); },
      "vexa::Exception, in kelvane/TumorEdemaInfiltrationGenerator line 488\nProductDiffusion: invalid input size" },
    { [&](const VectorType & x) { generator.GetDiffusionOperator().ApplyNoDiagonal(x); },
      "vexa::Exception, in kelvane/TumorEdemaInfiltrationGenerator line 523\n"
      "ProductDiffusionNoDiagonal: invalid input size" },
    { [&](const VectorType & x) { generator.GetImplicitDiffusionOperator().ApplyClamped(x); },
      "vexa::Exception, in kelvane/TumorEdemaInfiltrationGenerator line 841\nImplicitDiffusion: invalid input" },
    { [&](const VectorType & x) { generator.JacobiDiffusion(x); },
      "vexa::Exception, in kelvane/TumorEdemaInfiltrationGenerator line 633\nJacobiDiffusion: invalid input" },
  };
  for (const auto & c : cases)
  {
    // The mesh has four nodes, so these lengths are one too short and one too long.
    for (unsigned int length : { 3u, 5u })
    {
      SCOPED_TRACE(c.text + ", length " + std::to_string(length));
      const VectorType x(length, 0.5f);
      EXPECT_EQ(ErrorText([&] { c.call(x); }), c.text);
    }
  }
}

// The vectors have the right length for the current mesh, which leaves the missing preparation as
// the only reason to refuse them.
TEST(DiffusionSystem, ProductsAndUpdatesRefuseAMeshTheyWereNotPreparedFor)
{
  LabelImageType::Pointer labels = MakeLabels(8, 8, 8, [](int, int, int) -> unsigned char { return 1; });
  InfiltrationGenerator   generator;
  // 2^3 cubes of six tetrahedra give 48 elements, and 3^3 lattice points give 27 nodes.
  generator.UseGrid(MakeCubeMesh(2, 2.0, { 0.5, 0.5, 0.5 }), labels, MakeUniformTensors(labels, { 1, 0, 0, 1, 0, 1 }));
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  const std::string expected = "The diffusion system was not prepared for the current mesh of 48 elements and 27 nodes";
  EXPECT_TRUE(Contains(ErrorText([&] { generator.GetDiffusionOperator().Apply(VectorType(n, 0.5f)); }), expected));
  generator.Concentration() = VectorType(n, 0.5f);
  EXPECT_TRUE(Contains(ErrorText([&] { generator.InfiltrationUpdate(); }), expected));
  // After a remesh the old system no longer fits either.
  generator.PrepareDiffusion();
  // The new mesh has 3^3 * 6 = 162 elements and 4^3 = 64 nodes, while the prepared system still
  // belongs to the one with 48 and 27.
  generator.UseGrid(MakeCubeMesh(3, 2.0, { 0.5, 0.5, 0.5 }), labels, generator.CurrentTensors());
  EXPECT_TRUE(Contains(ErrorText([&] { generator.GetDiffusionOperator().Apply(VectorType(64, 0.5f)); }),
                       "prepared for the current mesh of 162 elements and 64 nodes"));
}

// A 6 x 6 x 6 cube mesh over mixed tissue with a tensor field that varies
// from voxel to voxel.
class CubeMesh : public testing::Test
{
protected:
  // Labels change every few voxels, so neighbouring elements can follow different tissue rules.
  // Voxel (3, 4, 2), for example, has index 1 + 1 + 1 = 3 and so code 3. The mesh spans 0.5 to
  // 12.5 on each axis and stays inside the 14^3 image.
  void
  SetUp() override
  {
    labels = MakeLabels(14,
                        14,
                        14,
                        [](int x, int y, int z) -> unsigned char
                        {
                          static const unsigned char codes[] = { 1, 1, 2, 3, 4, 5, 9 };
                          return codes[(x / 3 + y / 4 + z / 2) % 7];
                        });
    tensors = MakeUniformTensors(labels, { 1, 0, 0, 1, 0, 1 });
    itk::ImageRegionIteratorWithIndex<TensorImageType> it(tensors, tensors->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      const auto &          i = it.GetIndex();
      vexa::DiffusionTensor t;
      t.SetElement(0, 1.0f + 0.1f * static_cast<float>(i[0]));
      t.SetElement(1, 0.05f * std::sin(float(i[1])));
      t.SetElement(2, 0.02f * static_cast<float>(i[2]));
      t.SetElement(3, 0.5f + 0.03f * static_cast<float>(i[1]) * static_cast<float>(i[2]));
      t.SetElement(4, -0.04f * static_cast<float>(i[0]));
      t.SetElement(5, 0.7f + 0.01f * static_cast<float>(i[0]) * static_cast<float>(i[1]));
      it.Set(t);
    }
    grid = MakeCubeMesh(6, 2.0, { 0.5, 0.5, 0.5 });
  }
  LabelImageType::Pointer              labels;
  TensorImageType::Pointer             tensors;
  vtkSmartPointer<vtkUnstructuredGrid> grid;
};

// The shape functions of an element add up to 1, so their gradients add up to zero and each row of
// K sums to zero, whatever the tensor.
TEST_F(CubeMesh, ConstantVectorIsInTheKernel)
{
  InfiltrationGenerator generator;
  generator.UseGrid(grid, labels, tensors);
  generator.PrepareDiffusion();
  const VectorType y =
    generator.GetDiffusionOperator().Apply(VectorType(generator.GetMesh()->GetNumberOfNodes(), 0.75f));
  // Rounding errors grow with the size of the matrix entries, so the tolerance is tied to the
  // largest diagonal entry.
  const float scale = *std::max_element(generator.Diagonal().begin(), generator.Diagonal().end());
  for (unsigned int i = 0; i < y.size(); ++i)
  {
    ASSERT_NEAR(y[i], 0.0f, 1e-5f * scale) << i;
  }
}

// Floating-point addition is not associative, so a sum whose order followed the division among
// threads would differ in its last bits. The comparisons are therefore exact.
TEST_F(CubeMesh, ResultsDoNotDependOnTheThreadCount)
{
  const unsigned int n = static_cast<unsigned int>(grid->GetNumberOfPoints());
  VectorType         x(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    // The values vary from node to node and stay within [0, 1], so the clamped operators get valid
    // input too.
    x[i] = 0.5f + 0.5f * std::sin(0.37f * static_cast<float>(i));
  }
  struct Result
  {
    std::vector<float> mass, diagonal;
    VectorType         full, offDiagonal, jacobi, implicit;
  };
  // A fresh generator per run puts the assembly under test as well as the products, since masses
  // and diagonal are built anew with the given thread count.
  auto run = [&](unsigned int threads)
  {
    InfiltrationGenerator generator;
    generator.SetNumberOfThreads(threads);
    generator.SetTimeStep(0.3f);
    generator.SetInfiltrationSolverIterations(4);
    generator.UseGrid(grid, labels, tensors);
    generator.PrepareDiffusion();
    return Result{ generator.LumpedMass(),
                   generator.Diagonal(),
                   generator.GetDiffusionOperator().Apply(x),
                   generator.GetDiffusionOperator().ApplyNoDiagonal(x),
                   generator.JacobiDiffusion(x),
                   generator.GetImplicitDiffusionOperator().ApplyClamped(x) };
  };
  const Result reference = run(2);
  for (unsigned int threads : { 3u, 8u })
  {
    SCOPED_TRACE(threads);
    const Result r = run(threads);
    EXPECT_EQ(r.mass, reference.mass);
    EXPECT_EQ(r.diagonal, reference.diagonal);
    EXPECT_EQ(r.full, reference.full);
    EXPECT_EQ(r.offDiagonal, reference.offDiagonal);
    EXPECT_EQ(r.jacobi, reference.jacobi);
    EXPECT_EQ(r.implicit, reference.implicit);
  }
}

// The implicit step itself: on a mesh of non-obtuse tetrahedra with isotropic
// tensors its solution stays within [0, 1], so after an update without
// reaction the concentration p must solve (M + dt K) p = M u.
TEST(ImplicitStep, UpdateSolvesTheBackwardEulerSystem)
{
  LabelImageType::Pointer labels = MakeLabels(18, 18, 18, [](int, int, int) -> unsigned char { return 1; });
  InfiltrationGenerator   generator;
  // Without reaction the update is pure diffusion, and no tumour nodes are added here to be held
  // at 1, so the plain linear system is what remains.
  generator.SetReactionCoefficient(0.0f);
  generator.SetTimeStep(0.5f);
  generator.SetInfiltrationSolverIterations(5);
  generator.UseGrid(MakeCubeMesh(8, 2.0, { 0.5, 0.5, 0.5 }), labels, MakeUniformTensors(labels, { 1, 0, 0, 1, 0, 1 }));
  generator.PrepareDiffusion();
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  VectorType         u(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    const double * x = generator.GetMesh()->GetNodeCoordinates(i);
    const double   r2 = (x[0] - 8.5) * (x[0] - 8.5) + (x[1] - 8.5) * (x[1] - 8.5) + (x[2] - 8.5) * (x[2] - 8.5);
    // A Gaussian around the cube's centre (8.5, 8.5, 8.5), which is itself a node and gets the
    // value 1.
    u[i] = static_cast<float>(std::exp(-r2 / 8.0));
  }
  generator.Concentration() = u;
  generator.InfiltrationUpdate();
  const VectorType & p = generator.Concentration();
  const VectorType   Kp = generator.GetDiffusionOperator().Apply(p);
  double             residual = 0, norm = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    // The system is divided by the lumped mass, giving p + dt M^-1 K p - u, with dt = 0.5. The
    // bound below is relative to the norm of u because five solver iterations leave a small error.
    const double r = p[i] + 0.5 * Kp[i] / generator.LumpedMass()[i] - u[i];
    residual += r * r;
    norm += double(u[i]) * u[i];
  }
  EXPECT_LT(std::sqrt(residual / norm), 1e-2);
}

} // namespace
