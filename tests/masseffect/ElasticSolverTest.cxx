#include "MassEffectFixtures.h"

#include "fem/MeshGeneration.h"

#include <gtest/gtest.h>

#include <vnl/vnl_matrix.h>

#include <cmath>
#include <stdexcept>

namespace
{

using namespace vexa_test;
using Generator = TestGenerator;

const std::vector<std::array<double, 3>> kTetPoints = { { 0.1, 0.2, 0.0 },
                                                        { 2.0, 0.3, 0.1 },
                                                        { 0.4, 1.8, 0.2 },
                                                        { 0.3, 0.5, 1.5 } };

// K = B^T D B V assembled with full dense matrices, in double precision.
vnl_matrix<double>
DenseStiffness(const vexa::LinearTetrahedralMesh & mesh, unsigned int e, const vnl_matrix<float> & D)
{
  const vnl_matrix<float> G = mesh.ComputeShapeFunctionDerivatives(e);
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
  return B.transpose() * Dd * B * double(mesh.GetElementVolume(e));
}

TEST(ElasticityMatrix, LameValuesAndClamps)
{
  struct Case
  {
    float  E, nu;
    double diagonal, lambda, mu;
  };
  // The clamp is applied to the single-precision ratio.
  const double nuMax = double(0.499999f);
  const Case   cases[] = {
      { 1.0f, 0.25f, 1.2, 0.4, 0.4 },
      { 1.0f,
        0.6f,
        1.0 / (2 * (1 + nuMax)) * 2 + nuMax / ((1 - 2 * nuMax) * (1 + nuMax)),
        nuMax / ((1 - 2 * nuMax) * (1 + nuMax)),
        1.0 / (2 * (1 + nuMax)) },
      { 2.0f, -0.1f, 2.0, 0.0, 1.0 },
      { 0.0f, 0.25f, 1.2e-20, 0.4e-20, 0.4e-20 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(testing::Message() << "E=" << c.E << " nu=" << c.nu);
    const vnl_matrix<float> D = vexa::TumorMassEffectGenerator::ComputeElasticityMatrix(c.E, c.nu);
    ASSERT_EQ(D.rows(), 6u);
    ASSERT_EQ(D.cols(), 6u);
    for (unsigned int r = 0; r < 6; ++r)
    {
      for (unsigned int k = 0; k < 6; ++k)
      {
        double expected = 0;
        if (r == k)
        {
          expected = r < 3 ? c.diagonal : c.mu;
        }
        else if (r < 3 && k < 3)
        {
          expected = c.lambda;
        }
        EXPECT_NEAR(D(r, k), expected, 1e-5 * std::fabs(c.diagonal)) << r << "," << k;
      }
    }
  }
}

TEST(ElasticityMatrix, ConstructorDefaultsAndThirdMaterialFollowsBrain)
{
  vexa::TumorMassEffectGenerator generator;
  EXPECT_NEAR(generator.GetBrainElasticity()(3, 3), 694.0 / 2.8, 1e-3);
  EXPECT_NEAR(generator.GetFalxElasticity()(3, 3), 200000.0 / 2.8, 0.1);
  generator.SetBrainElasticity(1.0f, 0.25f);
  EXPECT_FLOAT_EQ(generator.GetThirdElasticity()(0, 0), 1.2f);
  generator.SetFalxElasticity(3.0f, 0.25f);
  EXPECT_FLOAT_EQ(generator.GetThirdElasticity()(0, 0), 1.2f);
}

class SingleTetrahedron : public testing::Test
{
protected:
  void
  SetUp() override
  {
    grid = MakeGrid(kTetPoints, { { 0, 1, 2, 3 } });
    generator.SetBrainElasticity(3.0f, 0.3f);
    generator.SetFalxElasticity(50.0f, 0.2f);
    generator.SetGrid(grid);
  }
  void
  SetLabels(unsigned char label)
  {
    generator.NodeLabels().Initialize(4, label);
    generator.ComputeElementLabels();
  }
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
  vtkSmartPointer<vtkUnstructuredGrid> grid;
  Generator                            generator;
};

TEST_F(SingleTetrahedron, KernelMatchesDenseStrainFormulation)
{
  for (unsigned char label : std::initializer_list<unsigned char>{ 1, 4 })
  {
    SCOPED_TRACE(int(label));
    const vnl_matrix<float> & D = label == 4 ? generator.GetFalxElasticity() : generator.GetBrainElasticity();
    const vnl_matrix<float>   G = generator.GetMesh()->ComputeShapeFunctionDerivatives(0);
    float                     kernel[144];
    Generator::ComputeElementStiffness(
      G.data_block(), generator.GetMesh()->GetElementVolume(0), D.data_block(), kernel);
    const vnl_matrix<double> dense = DenseStiffness(*generator.GetMesh(), 0, D);
    for (unsigned int r = 0; r < 12; ++r)
    {
      for (unsigned int c = 0; c < 12; ++c)
      {
        EXPECT_NEAR(kernel[12 * r + c], dense(r, c), 1e-5 * dense.absolute_value_max()) << r << "," << c;
        EXPECT_NEAR(kernel[12 * r + c], kernel[12 * c + r], 1e-5 * dense.absolute_value_max());
      }
    }
  }
}

TEST_F(SingleTetrahedron, ProductEqualsOffDiagonalPlusNodeBlocks)
{
  for (unsigned char label : std::initializer_list<unsigned char>{ 1, 2, 4, 9 })
  {
    SCOPED_TRACE(int(label));
    SetLabels(label);
    const vnl_vector<float>  x = Sample();
    const vnl_vector<float>  full = generator.ProductKu(x);
    const vnl_vector<float>  offDiagonal = generator.ProductKuNoDiagonal(x);
    const vnl_matrix<double> K = DenseStiffness(
      *generator.GetMesh(), 0, label == 4 ? generator.GetFalxElasticity() : generator.GetBrainElasticity());
    const unsigned int * ids = generator.GetMesh()->GetElementNodeIds(0);
    for (unsigned int a = 0; a < 4; ++a)
    {
      for (unsigned int i = 0; i < 3; ++i)
      {
        double diagonal = 0, expected = 0;
        for (unsigned int b = 0; b < 4; ++b)
        {
          for (unsigned int j = 0; j < 3; ++j)
          {
            const double term = K(3 * a + i, 3 * b + j) * x[3 * ids[b] + j];
            expected += term;
            if (b == a)
            {
              diagonal += term;
            }
          }
        }
        const unsigned int row = 3 * ids[a] + i;
        EXPECT_NEAR(full[row], expected, 1e-4 * K.absolute_value_max());
        EXPECT_NEAR(offDiagonal[row] + diagonal, full[row], 1e-4 * K.absolute_value_max());
      }
    }
  }
}

TEST_F(SingleTetrahedron, RigidMotionsGiveNoForce)
{
  SetLabels(1);
  vnl_vector<float> translation(12), rotation(12);
  const double      omega[3] = { 0.3, -0.2, 0.5 };
  for (unsigned int i = 0; i < 4; ++i)
  {
    const double * p = generator.GetMesh()->GetNodeCoordinates(i);
    translation[3 * i] = 0.7f;
    translation[3 * i + 1] = -1.1f;
    translation[3 * i + 2] = 0.4f;
    // u = omega x p, an infinitesimal rotation
    rotation[3 * i] = float(omega[1] * p[2] - omega[2] * p[1]);
    rotation[3 * i + 1] = float(omega[2] * p[0] - omega[0] * p[2]);
    rotation[3 * i + 2] = float(omega[0] * p[1] - omega[1] * p[0]);
  }
  const vnl_vector<float> stretch = Sample();
  const float             scale = generator.ProductKu(stretch).inf_norm();
  EXPECT_GT(scale, 0.0f);
  EXPECT_LT(generator.ProductKu(translation).inf_norm(), 1e-5f * scale);
  EXPECT_LT(generator.ProductKu(rotation).inf_norm(), 1e-5f * scale);
}

TEST_F(SingleTetrahedron, FluidAndTumourElementsHaveNoStiffness)
{
  for (unsigned char label : std::initializer_list<unsigned char>{ 3, 5 })
  {
    SCOPED_TRACE(int(label));
    SetLabels(label);
    EXPECT_EQ(generator.ProductKu(Sample()).inf_norm(), 0.0f);
    EXPECT_EQ(generator.ProductKuNoDiagonal(Sample()).inf_norm(), 0.0f);
  }
}

TEST_F(SingleTetrahedron, ProductsRejectWrongLengthAndShortcutTinyVectors)
{
  SetLabels(1);
  const struct
  {
    bool         diagonal;
    const char * message;
  } cases[] = { { true, "[TumorMassEffectGenerator::ProductKu] Invalid vector input" },
                { false, "[TumorMassEffectGenerator::ProductKuNoDiagonal] Invalid vector input" } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.message);
    for (unsigned int length : { 11u, 13u, 0u })
    {
      try
      {
        const vnl_vector<float> x(length, 1.0f);
        c.diagonal ? generator.ProductKu(x) : generator.ProductKuNoDiagonal(x);
        ADD_FAILURE() << "no exception for length " << length;
      }
      catch (const std::runtime_error & e)
      {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    const vnl_vector<float> tiny(12, 1e-12f);
    const vnl_vector<float> y = c.diagonal ? generator.ProductKu(tiny) : generator.ProductKuNoDiagonal(tiny);
    ASSERT_EQ(y.size(), 12u);
    EXPECT_EQ(y.inf_norm(), 0.0f);
  }
}

// A brain block meshed by the mesh builder: a few hundred tetrahedra.
class BlockMesh : public testing::Test
{
protected:
  void
  SetUp() override
  {
    labels = MakeBlockWithTumor(14, 1, 0.0);
    generator.SetLabelImage(labels);
    generator.SetBrainElasticity(0.01f, 0.4f);
    auto points = MakeLatticePoints(1, 12, 2);
    generator.SetGrid(vexa::BuildTetrahedralMesh(points->GetPoints(), generator.GetBrainDistanceMap(), true));
    const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
    generator.NodeLabels().Initialize(n, 1);
    for (unsigned int i = 0; i < n; i += 7)
    {
      generator.NodeLabels()[i] = 4;
    }
    generator.ComputeElementLabels();
  }
  LabelImageType::Pointer labels;
  Generator               generator;
};

TEST_F(BlockMesh, ProductsAreBitIdenticalForAnyThreadCount)
{
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  ASSERT_GT(generator.GetMesh()->GetNumberOfElements(), 100u);
  vnl_vector<float> x(3 * n);
  for (unsigned int i = 0; i < x.size(); ++i)
  {
    x[i] = std::cos(0.37f * static_cast<float>(i));
  }
  generator.SetNumberOfThreads(2);
  const vnl_vector<float> reference = generator.ProductKu(x);
  const vnl_vector<float> referenceOff = generator.ProductKuNoDiagonal(x);
  for (unsigned int threads : { 3u, 5u, 16u })
  {
    SCOPED_TRACE(threads);
    generator.SetNumberOfThreads(threads);
    const vnl_vector<float> y = generator.ProductKu(x);
    const vnl_vector<float> yOff = generator.ProductKuNoDiagonal(x);
    for (unsigned int i = 0; i < y.size(); ++i)
    {
      ASSERT_EQ(y[i], reference[i]) << i;
      ASSERT_EQ(yOff[i], referenceOff[i]) << i;
    }
  }
}

TEST_F(BlockMesh, AssembledOperatorIsSymmetric)
{
  // (e_i)^T K e_j = (e_j)^T K e_i for a few pairs of unit vectors.
  const unsigned int             n3 = 3 * generator.GetMesh()->GetNumberOfNodes();
  const unsigned int             picks[] = { 0, 5, 17, n3 / 2, n3 - 1 };
  std::vector<vnl_vector<float>> columns;
  for (unsigned int j : picks)
  {
    vnl_vector<float> e(n3, 0.0f);
    e[j] = 1.0f;
    columns.push_back(generator.ProductKu(e));
  }
  for (unsigned int a = 0; a < 5; ++a)
  {
    for (unsigned int b = 0; b < 5; ++b)
    {
      EXPECT_NEAR(columns[a][picks[b]], columns[b][picks[a]], 1e-6f);
    }
  }
}

TEST(Gmres, ReturnsStartWhenConvergedAndSolvesSmallSystems)
{
  // A = tridiagonal (4, -1) on 6 unknowns: symmetric positive definite.
  const Generator::LinearOperator A = [](const vnl_vector<float> & x)
  {
    vnl_vector<float> y(x.size());
    for (unsigned int i = 0; i < x.size(); ++i)
    {
      y[i] = 4.0f * x[i] - (i > 0 ? x[i - 1] : 0.0f) - (i + 1 < x.size() ? x[i + 1] : 0.0f);
    }
    return y;
  };
  Generator         generator;
  vnl_vector<float> solution(6);
  for (unsigned int i = 0; i < 6; ++i)
  {
    solution[i] = float(i) - 2.5f;
  }
  const vnl_vector<float> b = A(solution);

  for (bool squared : { false, true })
  {
    SCOPED_TRACE(squared);
    // Converged start: returned unchanged, bit for bit.
    const vnl_vector<float> same = generator.GMRES(solution, b, 5, A, squared);
    for (unsigned int i = 0; i < 6; ++i)
    {
      EXPECT_EQ(same[i], solution[i]);
    }
    // Six Krylov steps span the whole space: exact up to rounding.
    const vnl_vector<float> x = generator.GMRES(vnl_vector<float>(6, 0.0f), b, 6, A, squared);
    EXPECT_LT((x - solution).inf_norm(), 1e-4f);
    // Restarted cycles of two steps converge too.
    vnl_vector<float> y(6, 0.0f);
    for (int cycle = 0; cycle < 20; ++cycle)
    {
      y = generator.GMRES(y, b, 2, A, squared);
    }
    EXPECT_LT((y - solution).inf_norm(), 1e-3f);
  }
  // Zero right-hand side and zero start: nothing to do.
  const vnl_vector<float> zero = generator.GMRES(vnl_vector<float>(6, 0.0f), vnl_vector<float>(6, 0.0f), 5, A);
  EXPECT_EQ(zero.inf_norm(), 0.0f);
}

TEST_F(BlockMesh, SolversEnforceNodeTypesAndIterationLimits)
{
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  generator.NodeTypes().assign(n, Generator::FreeNode);
  // A balanced load (no net force or moment, as a closed pressure surface
  // gives): f_z = c (z - mean z), stretching the block along z. A few nodes
  // near the centre plane are fixed.
  double meanZ = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    meanZ += generator.GetMesh()->GetNodeCoordinates(i)[2] / n;
  }
  generator.Forces().set_size(n, 3);
  generator.Forces().fill(0.0f);
  for (unsigned int i = 0; i < n; ++i)
  {
    const double z = generator.GetMesh()->GetNodeCoordinates(i)[2];
    generator.Forces()(i, 2) = float(1e-4 * (z - meanZ));
    if (std::fabs(z - 7) < 0.1 && i % 3 == 0)
    {
      generator.NodeTypes()[i] = Generator::FixedNode;
    }
  }
  generator.SetSolverIterations(0);
  generator.SolveDisplacement();
  EXPECT_EQ(generator.Displacement().absolute_value_max(), 0.0f);
  generator.RefineDisplacement();
  EXPECT_EQ(generator.Displacement().absolute_value_max(), 0.0f);

  std::vector<vnl_matrix<float>> results;
  for (unsigned int iterations : { 2u, 4u, 8u })
  {
    generator.SetSolverIterations(iterations);
    generator.SolveDisplacement();
    generator.RefineDisplacement();
    results.push_back(generator.Displacement());
    for (unsigned int i = 0; i < n; ++i)
    {
      if (generator.NodeTypes()[i] == Generator::FixedNode)
      {
        ASSERT_EQ(generator.Displacement().get_row(i).inf_norm(), 0.0f) << i;
      }
    }
  }
  // Stretched along z: the top moves up.
  float topMotion = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    if (generator.GetMesh()->GetNodeCoordinates(i)[2] > 10)
    {
      topMotion += results.back()(i, 2);
    }
  }
  EXPECT_GT(topMotion, 0.0f);
}

TEST_F(BlockMesh, JacobiStopsWhenNothingChanges)
{
  // Zero loads: the first Jacobi sweep changes nothing, the result is zero,
  // whatever the iteration limit.
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  generator.NodeTypes().assign(n, Generator::FreeNode);
  generator.Forces().set_size(n, 3);
  generator.Forces().fill(0.0f);
  generator.SetSolverIterations(1000);
  generator.SolveDisplacement();
  EXPECT_EQ(generator.Displacement().absolute_value_max(), 0.0f);
}

TEST_F(BlockMesh, SolversRejectForcesOfAnotherMesh)
{
  generator.Forces().set_size(3, 3);
  generator.NodeTypes().assign(generator.GetMesh()->GetNumberOfNodes(), 0);
  EXPECT_THROW(generator.SolveDisplacement(), std::runtime_error);
  EXPECT_THROW(generator.RefineDisplacement(), std::runtime_error);
}

TEST_F(BlockMesh, EnforcementFixesSlidesAndCleans)
{
  // Node types chosen by hand; the brain is the cube [1, 12]^3, so a node on
  // its face x = 1 has the brain surface normal -x.
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  generator.NodeTypes().assign(n, Generator::FreeNode);
  int fixed = -1, sliding = -1, free = -1;
  for (unsigned int i = 0; i < n; ++i)
  {
    const double * p = generator.GetMesh()->GetNodeCoordinates(i);
    const bool     onFace = std::fabs(p[0] - 1) < 0.1 && p[1] > 4 && p[1] < 9 && p[2] > 4 && p[2] < 9;
    if (onFace && sliding < 0)
    {
      sliding = int(i);
    }
    else if (free < 0 && p[0] > 4)
    {
      free = int(i);
    }
    else if (fixed < 0)
    {
      fixed = int(i);
    }
  }
  ASSERT_GE(sliding, 0);
  generator.NodeTypes()[fixed] = Generator::FixedNode;
  generator.NodeTypes()[sliding] = Generator::SlidingNode;

  vnl_matrix<float> u(n, 3, 0.0f);
  u(fixed, 0) = 1.0f;
  u(sliding, 0) = 1.0f;
  u(sliding, 1) = 2.0f;
  u(sliding, 2) = 3.0f;
  u(free, 0) = 150.0f;
  u(free == 0 ? 1 : 0, 1) = std::numeric_limits<float>::quiet_NaN();
  Generator::CleanDisplacement(u);
  generator.EnforceNodeTypes(u);
  EXPECT_EQ(u.get_row(fixed).inf_norm(), 0.0f);
  EXPECT_NEAR(u(sliding, 0), 0.0f, 0.05f);
  EXPECT_NEAR(u(sliding, 1), 2.0f, 0.05f);
  EXPECT_NEAR(u(sliding, 2), 3.0f, 0.05f);
  EXPECT_FLOAT_EQ(u(free, 0), 100.0f);
  EXPECT_EQ(u(free == 0 ? 1 : 0, 1), 0.0f);
}

} // namespace
