// The stiffness operator of linear elasticity and the block Jacobi solver on it.
#include "masseffect/MassEffectFixtures.h"

#include "fem/BlockJacobiSolver.h"
#include "fem/ElasticOperator.h"
#include "fem/MeshGeneration.h"

#include <gtest/gtest.h>

#include <vnl/vnl_matrix.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace
{

using vexa::BlockJacobiSolver;
using vexa::ElasticOperator;
using vexa::LinearTetrahedralMesh;
using vexa::TumorMassEffectGenerator;

// An irregular, positively oriented tetrahedron of volume 0.73. All its shape function gradients
// have three nonzero components, so no term of the strain matrix drops out by symmetry.
const std::vector<std::array<double, 3>> kTetPoints = { { 0.1, 0.2, 0.0 },
                                                        { 2.0, 0.3, 0.1 },
                                                        { 0.4, 1.8, 0.2 },
                                                        { 0.3, 0.5, 1.5 } };

// K = B^T D B V assembled with full dense matrices, in double precision.
vnl_matrix<double>
DenseStiffness(const LinearTetrahedralMesh & mesh, unsigned int e, const vnl_matrix<float> & D)
{
  const vnl_matrix<float> G = mesh.ComputeShapeFunctionDerivatives(e);
  // Rows 0 to 2 hold the normal strains and rows 3 to 5 the shears xy, xz and yz, each as the sum
  // of two derivatives without a factor of one half. Columns 3a to 3a + 2 belong to the
  // displacement of local node a.
  vnl_matrix<double>      B(6, 12, 0.0);
  for (unsigned int a = 0; a < 4; ++a)
  {
    const double gx = G(a, 0), gy = G(a, 1), gz = G(a, 2);
    B(0, 3 * a) = gx;
    B(1, 3 * a + 1) = gy;
    B(2, 3 * a + 2) = gz;
    B(3, 3 * a) = gy;
    B(3, 3 * a + 1) = gx;
    B(4, 3 * a) = gz;
    B(4, 3 * a + 2) = gx;
    B(5, 3 * a + 1) = gz;
    B(5, 3 * a + 2) = gy;
  }
  vnl_matrix<double> Dd(6, 6);
  for (unsigned int r = 0; r < 6; ++r)
  {
    for (unsigned int c = 0; c < 6; ++c)
    {
      Dd(r, c) = D(r, c);
    }
  }
  // Linear shape functions have constant gradients, so the integrand is constant and multiplying
  // by the volume integrates it exactly.
  return B.transpose() * Dd * B * double(mesh.GetElementVolume(e));
}

class SingleTetrahedron : public testing::Test
{
protected:
  void
  SetUp() override
  {
    grid = vexa_test::MakeGrid(kTetPoints, { { 0, 1, 2, 3 } });
    mesh.SetVTKMesh(grid);
  }
  // The operator of the tetrahedron made of one material (none: no stiffness).
  void
  Build(const vnl_matrix<float> * D)
  {
    // A null pointer from the callback marks an element without stiffness. The last argument is
    // the thread count.
    K.Build(
      mesh, [D](unsigned int) { return D == nullptr ? nullptr : D->data_block(); }, 2);
  }
  // A fixed, uneven vector with 3 entries for each of the 4 nodes. It is no rigid motion, so it
  // strains the element and produces forces.
  vnl_vector<float>
  Sample() const
  {
    vnl_vector<float> x(12);
    for (unsigned int i = 0; i < 12; ++i)
    {
      x[i] = std::sin(1.7f * static_cast<float>(i) + 0.3f);
    }
    return x;
  }
  const vnl_matrix<float>              brain = TumorMassEffectGenerator::ComputeElasticityMatrix(3.0f, 0.3f);
  const vnl_matrix<float>              falx = TumorMassEffectGenerator::ComputeElasticityMatrix(50.0f, 0.2f);
  vtkSmartPointer<vtkUnstructuredGrid> grid;
  LinearTetrahedralMesh                mesh;
  ElasticOperator                      K;
};

TEST_F(SingleTetrahedron, KernelMatchesDenseStrainFormulation)
{
  for (const vnl_matrix<float> * D : { &brain, &falx })
  {
    SCOPED_TRACE(D == &falx ? "falx" : "brain");
    const vnl_matrix<float> G = mesh.ComputeShapeFunctionDerivatives(0);
    float                   kernel[144];
    // The kernel is written as a 12 x 12 matrix, addressed as 12 * r + c and ordered by local
    // node, then component, like the dense reference.
    ElasticOperator::ComputeElementStiffness(G.data_block(), mesh.GetElementVolume(0), D->data_block(), kernel);
    const vnl_matrix<double> dense = DenseStiffness(mesh, 0, *D);
    for (unsigned int r = 0; r < 12; ++r)
    {
      for (unsigned int c = 0; c < 12; ++c)
      {
        // The tolerance scales with the largest entry, since the kernel works in single precision
        // and the two materials differ widely in stiffness.
        EXPECT_NEAR(kernel[12 * r + c], dense(r, c), 1e-5 * dense.absolute_value_max()) << r << "," << c;
        EXPECT_NEAR(kernel[12 * r + c], kernel[12 * c + r], 1e-5 * dense.absolute_value_max());
      }
    }
  }
}

TEST_F(SingleTetrahedron, ProductEqualsOffDiagonalPlusNodeBlocks)
{
  for (const vnl_matrix<float> * D : { &brain, &falx })
  {
    SCOPED_TRACE(D == &falx ? "falx" : "brain");
    Build(D);
    const vnl_vector<float>  x = Sample();
    const vnl_vector<float>  full = K.Apply(x);
    const vnl_vector<float>  offDiagonal = K.ApplyNoDiagonal(x);
    const vnl_matrix<double> dense = DenseStiffness(mesh, 0, *D);
    const double             scale = dense.absolute_value_max();
    // The dense matrix is indexed by local node, the vectors by mesh node. These ids translate
    // between them, so the test does not depend on the order of nodes within the element.
    const unsigned int *     ids = mesh.GetElementNodeIds(0);
    for (unsigned int a = 0; a < 4; ++a)
    {
      float block[9];
      K.GetNodeBlock(ids[a], block);
      for (unsigned int i = 0; i < 3; ++i)
      {
        double diagonal = 0, expected = 0;
        for (unsigned int b = 0; b < 4; ++b)
        {
          for (unsigned int j = 0; j < 3; ++j)
          {
            const double term = dense(3 * a + i, 3 * b + j) * x[3 * ids[b] + j];
            expected += term;
            // The part left out by ApplyNoDiagonal is the whole 3 x 3 block of a node, not just
            // the scalar diagonal. For a = 1 and i = 2 it covers the dense row 5 in columns 3 to
            // 5.
            if (b == a)
            {
              diagonal += term;
            }
          }
        }
        const unsigned int row = 3 * ids[a] + i;
        EXPECT_NEAR(full[row], expected, 1e-4 * scale);
        EXPECT_NEAR(offDiagonal[row] + diagonal, full[row], 1e-4 * scale);
        for (unsigned int j = 0; j < 3; ++j)
        {
          EXPECT_NEAR(block[3 * i + j], dense(3 * a + i, 3 * a + j), 1e-5 * scale) << a << ": " << i << "," << j;
        }
      }
    }
  }
}

TEST_F(SingleTetrahedron, RigidMotionsGiveNoForce)
{
  Build(&brain);
  vnl_vector<float> translation(12), rotation(12);
  // A rotation has an antisymmetric gradient, so the two derivatives in each shear cancel: du_x/dy
  // = -0.5 and du_y/dx = 0.5. The point (2.0, 0.3, 0.1) moves by (-0.17, 0.97, 0.49).
  const double      omega[3] = { 0.3, -0.2, 0.5 };
  for (unsigned int i = 0; i < 4; ++i)
  {
    const double * p = mesh.GetNodeCoordinates(i);
    translation[3 * i] = 0.7f;
    translation[3 * i + 1] = -1.1f;
    translation[3 * i + 2] = 0.4f;
    // u = omega x p, an infinitesimal rotation
    rotation[3 * i] = float(omega[1] * p[2] - omega[2] * p[1]);
    rotation[3 * i + 1] = float(omega[2] * p[0] - omega[0] * p[2]);
    rotation[3 * i + 2] = float(omega[0] * p[1] - omega[1] * p[0]);
  }
  // The response to a straining vector sets the scale of rounding errors. Requiring it to be
  // positive keeps an operator that returns only zeros from passing.
  const float scale = K.Apply(Sample()).inf_norm();
  EXPECT_GT(scale, 0.0f);
  EXPECT_LT(K.Apply(translation).inf_norm(), 1e-5f * scale);
  EXPECT_LT(K.Apply(rotation).inf_norm(), 1e-5f * scale);
}

TEST_F(SingleTetrahedron, ElementsWithoutElasticityCarryNothing)
{
  Build(nullptr);
  EXPECT_FALSE(K.HasStiffness(0));
  // The last offset is the total number of stored entries, so zero means that no row couples to
  // another node.
  EXPECT_EQ(K.GetRows().offsets.back(), 0u);
  EXPECT_EQ(K.Apply(Sample()).inf_norm(), 0.0f);
  EXPECT_EQ(K.ApplyNoDiagonal(Sample()).inf_norm(), 0.0f);
  // Their nodes have singular blocks, which the preconditioner shrinks to a
  // tiny multiple of I instead of inverting.
  for (const BlockJacobiSolver::Block & P : BlockJacobiSolver::ComputePreconditioner(K))
  {
    EXPECT_EQ(P(0, 0), BlockJacobiSolver::SingularScale);
    EXPECT_EQ(P(1, 1), BlockJacobiSolver::SingularScale);
    EXPECT_EQ(P(0, 1), 0.0f);
  }
}

TEST_F(SingleTetrahedron, WrongLengthsRaiseTheSetErrorsAndTinyVectorsGiveZeros)
{
  Build(&brain);
  // Turns the outcome of a call into a string, so that a missing exception shows up as a mismatch.
  // Exceptions other than std::runtime_error pass through and fail the test.
  auto messageOf = [](auto && f) -> std::string
  {
    try
    {
      f();
    }
    catch (const std::runtime_error & e)
    {
      return e.what();
    }
    return "no exception";
  };
  const struct
  {
    bool         diagonal;
    const char * fallback;
  } cases[] = { { true, "ElasticOperator::Apply: the vector does not have 3 entries per node" },
                { false, "ElasticOperator::ApplyNoDiagonal: the vector does not have 3 entries per node" } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.fallback);
    auto apply = [&](const vnl_vector<float> & x) { return c.diagonal ? K.Apply(x) : K.ApplyNoDiagonal(x); };
    // The operator has 4 nodes and expects 12 entries. The lengths 11 and 13 miss that by one on
    // either side, and 0 is the empty vector.
    for (unsigned int length : { 11u, 13u, 0u })
    {
      const vnl_vector<float> x(length, 1.0f);
      EXPECT_EQ(messageOf([&] { apply(x); }), c.fallback) << length;
    }
    const vnl_vector<float> tiny(12, 1e-12f);
    const vnl_vector<float> y = apply(tiny);
    // The length is checked first so that an empty result cannot pass for a vector of zeros. The
    // zeros must be exact, not merely small.
    ASSERT_EQ(y.size(), 12u);
    EXPECT_EQ(y.inf_norm(), 0.0f);
  }
  // The two products have separate messages. They are replaced only after the loop, which needs
  // the defaults still in place.
  K.SetInputSizeErrors({ "with" }, { "without" });
  EXPECT_EQ(messageOf([&] { K.Apply(vnl_vector<float>(3, 1.0f)); }), "with");
  EXPECT_EQ(messageOf([&] { K.ApplyNoDiagonal(vnl_vector<float>(3, 1.0f)); }), "without");
}

// A brain block meshed by the mesh builder: a few hundred tetrahedra, every
// seventh of them much stiffer.
class BlockMesh : public testing::Test
{
protected:
  void
  SetUp() override
  {
    // The generator is needed only during setup, where it supplies the distance map for the mesh
    // builder.
    TumorMassEffectGenerator generator;
    generator.SetLabelImage(vexa_test::MakeBlockWithTumor(14, 1, 0.0));
    auto points = vexa_test::MakeLatticePoints(1, 12, 2);
    mesh.SetVTKMesh(vexa::BuildTetrahedralMesh(points->GetPoints(), generator.GetBrainDistanceMap(), true));
    // Guards against a nearly empty mesh, on which the tests would show little. A fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_GT(mesh.GetNumberOfElements(), 100u);
  }
  ElasticOperator::ElasticityOfElement
  Materials() const
  {
    // Elements 0, 7, 14 and so on get the stiff material. The callback captures this and hands out
    // pointers into the fixture's matrices, so it must not outlive the fixture.
    return [this](unsigned int e) { return (e % 7 == 0 ? falx : brain).data_block(); };
  }
  const vnl_matrix<float> brain = TumorMassEffectGenerator::ComputeElasticityMatrix(0.01f, 0.4f);
  const vnl_matrix<float> falx = TumorMassEffectGenerator::ComputeElasticityMatrix(0.2f, 0.3f);
  LinearTetrahedralMesh   mesh;
};

TEST_F(BlockMesh, ProductsAreBitIdenticalForAnyThreadCount)
{
  const unsigned int n = mesh.GetNumberOfNodes();
  vnl_vector<float>  x(3 * n);
  for (unsigned int i = 0; i < x.size(); ++i)
  {
    x[i] = std::cos(0.37f * static_cast<float>(i));
  }
  ElasticOperator reference;
  reference.Build(mesh, Materials(), 2);
  // These products are kept as the expected values before the loop changes the thread count of
  // reference. Floating-point sums depend on their order, so exact equality requires an order of
  // additions that does not vary with the number of threads.
  const vnl_vector<float> full = reference.Apply(x);
  const vnl_vector<float> offDiagonal = reference.ApplyNoDiagonal(x);
  for (unsigned int threads : { 1u, 3u, 5u, 16u })
  {
    SCOPED_TRACE(threads);
    ElasticOperator K;
    K.Build(mesh, Materials(), threads);
    EXPECT_EQ(K.GetRows().rows, reference.GetRows().rows);
    EXPECT_EQ(K.GetRows().columns, reference.GetRows().columns);
    EXPECT_EQ(K.Apply(x), full);
    EXPECT_EQ(K.ApplyNoDiagonal(x), offDiagonal);
    // The thread count of the products alone does not matter either.
    reference.SetNumberOfThreads(threads);
    EXPECT_EQ(reference.Apply(x), full);
  }
}

TEST_F(BlockMesh, AssembledOperatorIsSymmetric)
{
  // (e_i)^T K e_j = (e_j)^T K e_i for a few pairs of unit vectors.
  ElasticOperator K;
  K.Build(mesh, Materials(), 2);
  const unsigned int             n3 = 3 * mesh.GetNumberOfNodes();
  // Entry 3 * node + component: 0 is x of node 0, 5 is z of node 1 and 17 is z of node 5. The last
  // two picks reach the middle and the end of the vector.
  const unsigned int             picks[] = { 0, 5, 17, n3 / 2, n3 - 1 };
  std::vector<vnl_vector<float>> columns;
  for (unsigned int j : picks)
  {
    vnl_vector<float> e(n3, 0.0f);
    e[j] = 1.0f;
    columns.push_back(K.Apply(e));
  }
  for (unsigned int a = 0; a < 5; ++a)
  {
    for (unsigned int b = 0; b < 5; ++b)
    {
      // Applying K to a unit vector yields a column, so the left side is K(picks[b], picks[a]) and
      // the right side its transpose. Pairs of nodes without a common element compare zero with
      // zero.
      EXPECT_NEAR(columns[a][picks[b]], columns[b][picks[a]], 1e-6f);
    }
  }
}

TEST_F(BlockMesh, JacobiSweepsSolveEachNodeForItsOwnBlock)
{
  ElasticOperator K;
  K.Build(mesh, Materials(), 2);
  const unsigned int         n = mesh.GetNumberOfNodes();
  vnl_matrix<float>          forces(n, 3);
  std::vector<unsigned char> held(n, 0);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      forces(i, k) = 1e-3f * std::sin(0.7f * static_cast<float>(i) + static_cast<float>(k));
    }
    // Holds nodes 0, 5, 10 and so on. They carry a load as well, so their zero displacement below
    // comes from being held.
    held[i] = i % 5 == 0;
  }
  const std::vector<BlockJacobiSolver::Block> P = BlockJacobiSolver::ComputePreconditioner(K);
  BlockJacobiSolver                           solver;
  // From zero, one sweep gives u_i = K_ii^-1 f_i; held nodes stay at zero.
  solver.SetMaximumIterations(1);
  const vnl_matrix<float> u = solver.Solve(K, forces, held);
  for (unsigned int i = 0; i < n; ++i)
  {
    const vnl_vector_fixed<float, 3> expected = P[i] * vnl_vector_fixed<float, 3>(forces.get_row(i).data_block());
    for (unsigned int k = 0; k < 3; ++k)
    {
      // From a zero start the neighbours contribute nothing, so the sweep reduces to the same
      // single-precision product as expected, and exact comparison is possible.
      ASSERT_EQ(u(i, k), held[i] ? 0.0f : expected[k]) << i << "," << k;
    }
  }
  // Without a load the first sweep changes nothing and stops the solve.
  solver.SetMaximumIterations(1000);
  EXPECT_EQ(solver.Solve(K, vnl_matrix<float>(n, 3, 0.0f), held).absolute_value_max(), 0.0f);
  // The preconditioner inverts the node blocks.
  for (unsigned int i = 0; i < n; i += 11)
  {
    BlockJacobiSolver::Block block;
    K.GetNodeBlock(i, block.data_block());
    // Held nodes are checked like the others, because the preconditioner is computed from the
    // operator alone and knows nothing of the held flags.
    const BlockJacobiSolver::Block product = P[i] * block;
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
      {
        EXPECT_NEAR(product(r, c), r == c ? 1.0f : 0.0f, 1e-3f) << i;
      }
    }
  }
}

} // namespace
