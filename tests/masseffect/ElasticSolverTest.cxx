/*
 * Checks the elastic model of TumorMassEffectGenerator at three scales: the material matrix alone,
 * the stiffness products of one tetrahedron, and the displacement solvers on a meshed block.
 * TestGenerator gives the tests access to node labels, node types, forces and displacements.
 * Elasticities and grid are set first, then node labels, from which LabelElementsFromNodes derives
 * the element labels that select the stiffness. The solver tests then add node types and forces,
 * and read the displacement that SolveDisplacement and RefineDisplacement leave in the generator.
 */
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

// An irregular tetrahedron with no edge parallel to an axis, so the x, y and z terms of its
// stiffness mix. Its volume is about 0.73.
const std::vector<std::array<double, 3>> kTetPoints = { { 0.1, 0.2, 0.0 },
                                                        { 2.0, 0.3, 0.1 },
                                                        { 0.4, 1.8, 0.2 },
                                                        { 0.3, 0.5, 1.5 } };

// With mu = E / (2 (1 + nu)) and lambda = E nu / ((1 + nu)(1 - 2 nu)), the diagonal is lambda + 2
// mu. For E = 1 and nu = 0.25 both are 0.4, which gives 1.2.
TEST(ElasticityMatrix, LameValuesAndClamps)
{
  struct Case
  {
    float  E, nu;
    double diagonal, lambda, mu;
  };
  // The clamp is applied to the single-precision ratio.
  const double nuMax = double(0.499999f);
  // The rows cover a plain material, a ratio above the limit, a negative ratio taken as 0, and a
  // zero modulus raised to 1e-20. Near 0.5 the rounding counts: 1 - 2 nu is about 2.027e-6 with
  // the single-precision limit against 2e-6 with the decimal one, over 1 % apart and far beyond
  // the tolerance below.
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
        // Rows 0 to 2 are the normal strains, coupled through lambda; rows 3 to 5 are the shear
        // strains, with mu on the diagonal and no coupling.
        if (r == k)
        {
          expected = r < 3 ? c.diagonal : c.mu;
        }
        else if (r < 3 && k < 3)
        {
          expected = c.lambda;
        }
        // The tolerance scales with the diagonal, so the zero-modulus case still has to give about
        // 1.2e-20 and not 0.
        EXPECT_NEAR(D(r, k), expected, 1e-5 * std::fabs(c.diagonal)) << r << "," << k;
      }
    }
  }
}

TEST(ElasticityMatrix, ConstructorDefaultsAndThirdMaterialFollowsBrain)
{
  vexa::TumorMassEffectGenerator generator;
  // Entry (3, 3) is mu, and 2.8 is 2 (1 + 0.4), so the defaults are compared with moduli 694 and
  // 200000 at a ratio of 0.4.
  EXPECT_NEAR(generator.GetBrainElasticity()(3, 3), 694.0 / 2.8, 1e-3);
  EXPECT_NEAR(generator.GetFalxElasticity()(3, 3), 200000.0 / 2.8, 0.1);
  generator.SetBrainElasticity(1.0f, 0.25f);
  EXPECT_FLOAT_EQ(generator.GetThirdElasticity()(0, 0), 1.2f);
  // The falx matrix itself would now start with 3.6; the third material keeps the brain's 1.2.
  generator.SetFalxElasticity(3.0f, 0.25f);
  EXPECT_FLOAT_EQ(generator.GetThirdElasticity()(0, 0), 1.2f);
}

// One element with four nodes, so a product has 12 entries and depends on a single label.
class SingleTetrahedron : public testing::Test
{
protected:
  void
  SetUp() override
  {
    grid = MakeGrid(kTetPoints, { { 0, 1, 2, 3 } });
    // Brain and falx differ in both modulus and ratio, so picking the wrong matrix changes the
    // products.
    generator.SetBrainElasticity(3.0f, 0.3f);
    generator.SetFalxElasticity(50.0f, 0.2f);
    generator.SetGrid(grid);
  }
  // Gives the four nodes the same label, which leaves no doubt about the element's. The second
  // call is needed after each change, since the stiffness follows the element labels and not the
  // node labels.
  void
  SetLabels(unsigned char label)
  {
    generator.NodeLabels().Initialize(4, label);
    generator.LabelElementsFromNodes();
  }
  // Repeatable, uneven values: a uniform shift would produce no elastic force and could hide a
  // wrong matrix.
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

TEST_F(SingleTetrahedron, OperatorUsesTheElasticityOfEachLabel)
{
  const vnl_vector<float> x = Sample();
  // Label 4 takes the falx matrix; 1, 2 and also 9 take the brain's.
  for (unsigned char label : std::initializer_list<unsigned char>{ 1, 2, 4, 9 })
  {
    SCOPED_TRACE(int(label));
    SetLabels(label);
    const vnl_matrix<float> & D = label == 4 ? generator.GetFalxElasticity() : generator.GetBrainElasticity();
    vexa::ElasticOperator     expected;
    // The reference operator gets its matrix directly and bypasses the labels. Exact equality is
    // asked for because both operators should do the same arithmetic on the same mesh.
    expected.Build(
      *generator.GetMesh(), [&D](unsigned int) { return D.data_block(); }, 1);
    EXPECT_EQ(generator.GetElasticOperator().Apply(x), expected.Apply(x));
    EXPECT_EQ(generator.GetElasticOperator().ApplyNoDiagonal(x), expected.ApplyNoDiagonal(x));
  }
}

TEST_F(SingleTetrahedron, FluidAndTumourElementsHaveNoStiffness)
{
  for (unsigned char label : std::initializer_list<unsigned char>{ 3, 5 })
  {
    SCOPED_TRACE(int(label));
    SetLabels(label);
    // The sample's entries are far above the tiny values that have a shortcut of their own, so the
    // zero must come from the missing stiffness.
    EXPECT_EQ(generator.GetElasticOperator().Apply(Sample()).inf_norm(), 0.0f);
    EXPECT_EQ(generator.GetElasticOperator().ApplyNoDiagonal(Sample()).inf_norm(), 0.0f);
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
    // One entry too few, one too many, and none; the empty vector has to be refused too, not
    // treated as a zero load.
    for (unsigned int length : { 11u, 13u, 0u })
    {
      try
      {
        const vnl_vector<float>       x(length, 1.0f);
        const vexa::ElasticOperator & K = generator.GetElasticOperator();
        c.diagonal ? K.Apply(x) : K.ApplyNoDiagonal(x);
        // Reached only if the product returned normally.
        ADD_FAILURE() << "no exception for length " << length;
      }
      catch (const std::runtime_error & e)
      {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // The result must keep its 12 entries although it is zero. Without the diagonal, equal entries
    // would normally give a small nonzero product, so an exact 0 there shows the shortcut.
    const vnl_vector<float>       tiny(12, 1e-12f);
    const vexa::ElasticOperator & K = generator.GetElasticOperator();
    const vnl_vector<float>       y = c.diagonal ? K.Apply(tiny) : K.ApplyNoDiagonal(tiny);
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
    // The label image has to be set before the brain distance map is requested for the mesh
    // builder.
    generator.SetLabelImage(labels);
    generator.SetBrainElasticity(0.01f, 0.4f);
    auto points = MakeLatticePoints(1, 12, 2);
    generator.SetGrid(vexa::BuildTetrahedralMesh(points->GetPoints(), generator.GetBrainDistanceMap(), true));
    const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
    generator.NodeLabels().Initialize(n, 1);
    // Nodes 0, 7, 14 and so on become falx, which spreads a second stiffness label through the
    // mesh before the elements are labelled.
    for (unsigned int i = 0; i < n; i += 7)
    {
      generator.NodeLabels()[i] = 4;
    }
    generator.LabelElementsFromNodes();
  }
  LabelImageType::Pointer labels;
  Generator               generator;
};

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
    // A node 3 above the mean height is pulled up by 0.0003 and one 3 below it down by as much.
    generator.Forces()(i, 2) = float(1e-4 * (z - meanZ));
    if (std::fabs(z - 7) < 0.1 && i % 3 == 0)
    {
      // Holding some nodes keeps the block from drifting as a whole, which elastic forces alone
      // would not resist.
      generator.NodeTypes()[i] = Generator::FixedNode;
    }
  }
  // With no iterations allowed, neither solver may move a node, whatever the load.
  generator.SetSolverIterations(0);
  generator.SolveDisplacement();
  EXPECT_EQ(generator.Displacement().absolute_value_max(), 0.0f);
  generator.RefineDisplacement();
  EXPECT_EQ(generator.Displacement().absolute_value_max(), 0.0f);

  std::vector<vnl_matrix<float>> results;
  // Fixed nodes must stay exactly at 0 after few sweeps as well as many, so the constraint cannot
  // depend on convergence.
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
  // Sums the upward motion near the top of the run with 8 iterations. The sign of the sum is
  // enough, because so few sweeps need not have converged.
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
  // No node is fixed, so a shift of the whole block would balance the zero load as well; the
  // result has to be exactly 0 all the same.
  generator.NodeTypes().assign(n, Generator::FreeNode);
  generator.Forces().set_size(n, 3);
  generator.Forces().fill(0.0f);
  generator.SetSolverIterations(1000);
  generator.SolveDisplacement();
  EXPECT_EQ(generator.Displacement().absolute_value_max(), 0.0f);
}

TEST_F(BlockMesh, SolversRejectForcesOfAnotherMesh)
{
  // Three rows for a mesh of far more nodes. The node types get the right length, which leaves the
  // forces as the mismatch to be refused.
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
    // Keeping y and z between 4 and 9 avoids the cube's edges, where the surface normal is not
    // clearly -x.
    const bool     onFace = std::fabs(p[0] - 1) < 0.1 && p[1] > 4 && p[1] < 9 && p[2] > 4 && p[2] < 9;
    // The else-if chain gives one node to one role at most, so the three indices differ. Once the
    // sliding node is found, a further node on the face falls through and may become the fixed
    // one.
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
  // The index is used as a subscript next, where -1 would be out of range.
  ASSERT_GE(sliding, 0);
  generator.NodeTypes()[fixed] = Generator::FixedNode;
  generator.NodeTypes()[sliding] = Generator::SlidingNode;

  vnl_matrix<float> u(n, 3, 0.0f);
  u(fixed, 0) = 1.0f;
  u(sliding, 0) = 1.0f;
  u(sliding, 1) = 2.0f;
  u(sliding, 2) = 3.0f;
  u(free, 0) = 150.0f;
  // The NaN goes into node 0, or node 1 if node 0 is the free one, so it never shares a row with
  // the value 150.
  u(free == 0 ? 1 : 0, 1) = std::numeric_limits<float>::quiet_NaN();
  // Cleaning comes first, so enforcement works on finite numbers: 150 is cut to 100 and the NaN
  // becomes 0.
  Generator::CleanDisplacement(u);
  vexa::MassEffectMesh::EnforceNodeTypes(
    u, generator.NodeTypes(), *generator.GetMesh(), vexa::DistanceMapSpline(generator.GetBrainDistanceMap(), 2));
  EXPECT_EQ(u.get_row(fixed).inf_norm(), 0.0f);
  // Sliding removes the part along the normal -x, so (1, 2, 3) becomes about (0, 2, 3). The
  // tolerance allows for a normal taken from an interpolated distance map.
  EXPECT_NEAR(u(sliding, 0), 0.0f, 0.05f);
  EXPECT_NEAR(u(sliding, 1), 2.0f, 0.05f);
  EXPECT_NEAR(u(sliding, 2), 3.0f, 0.05f);
  EXPECT_FLOAT_EQ(u(free, 0), 100.0f);
  EXPECT_EQ(u(free == 0 ? 1 : 0, 1), 0.0f);
}

} // namespace
