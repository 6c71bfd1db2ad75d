/*
 * Checks the nodal forces that a concentration field puts on a tetrahedral mesh. The first three
 * tests call InfiltrationLoads::ComputeBodyForces directly, with small meshes whose loads can be
 * worked out by hand; the result has a row per node and a column per axis. The last test goes
 * through InfiltrationGenerator, which carries a coefficient that changes from one load to the
 * next.
 */
#include "InfiltrationFixtures.h"

#include "infiltration/InfiltrationLoads.h"

namespace
{

using namespace vexa_test;
using MatrixType = vnl_matrix<float>;

TEST(BodyForces, GradientAlongXGivesEachNodeAQuarterOfLambdaTimesTheGradient)
{
  // u = x at the nodes of tetrahedra of very different volumes: |grad u| = 1.
  const float lambda = 0.004f;
  // The volume is scale cubed over 6, so the largest is 2744 times the smallest. The expected x
  // force stays at -0.004 / 4 = -0.001 for all three, which a load weighted by volume would miss.
  for (double scale : { 0.5, 1.0, 7.0 })
  {
    SCOPED_TRACE(scale);
    vexa::LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(MakeGrid({ { 0, 0, 0 }, { scale, 0, 0 }, { 0, scale, 0 }, { 0, 0, scale } }, { { 0, 1, 2, 3 } }));
    vexa::TumorMassEffectGenerator::VectorType u(4);
    for (unsigned int i = 0; i < 4; ++i)
    {
      u[i] = static_cast<float>(mesh.GetNodeCoordinates(i)[0]);
    }
    const MatrixType forces = vexa::InfiltrationLoads::ComputeBodyForces(mesh, u, lambda);
    // Fatal on purpose, since the loop below indexes four rows.
    ASSERT_EQ(forces.rows(), 4u);
    for (unsigned int i = 0; i < 4; ++i)
    {
      EXPECT_NEAR(forces(i, 0), -lambda / 4, 1e-6 * lambda) << i;
      EXPECT_NEAR(forces(i, 1), 0.0f, 1e-6 * lambda) << i;
      EXPECT_NEAR(forces(i, 2), 0.0f, 1e-6 * lambda) << i;
    }
  }
}

TEST(BodyForces, EveryElementLoadsItsNodesWhateverItsVolume)
{
  // Two tetrahedra on the face x + y + z = 1, of volumes 1/6 and 9/6, with
  // u = x: each gives each of its nodes lambda / 4 along -x, so the shared
  // nodes get twice that.
  const float                 lambda = 0.01f;
  // The coordinates of the apex sum to 10, so it lies 9 times as far from the shared face as the
  // origin does, on the other side. The two elements therefore have signed volumes of opposite
  // sign, and the expected loads must hold for either orientation.
  const double                apex = 10.0 / 3.0;
  vexa::LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { apex, apex, apex } },
                           { { 0, 1, 2, 3 }, { 4, 1, 2, 3 } }));
  vexa::TumorMassEffectGenerator::VectorType u(5);
  for (unsigned int i = 0; i < 5; ++i)
  {
    u[i] = static_cast<float>(mesh.GetNodeCoordinates(i)[0]);
  }
  const MatrixType forces = vexa::InfiltrationLoads::ComputeBodyForces(mesh, u, lambda);
  // Number of elements meeting at each node: the origin and the apex belong to one, the face nodes
  // to both. The x forces are thus -0.0025 and -0.005.
  const double     expected[5] = { 1.0, 2.0, 2.0, 2.0, 1.0 };
  for (unsigned int i = 0; i < 5; ++i)
  {
    EXPECT_NEAR(forces(i, 0), -lambda / 4 * expected[i], 1e-5 * lambda) << i;
    EXPECT_NEAR(forces(i, 1), 0.0f, 1e-5 * lambda) << i;
    EXPECT_NEAR(forces(i, 2), 0.0f, 1e-5 * lambda) << i;
  }
}

TEST(BodyForces, AConcentrationOfAnotherLengthThanTheMeshIsRefused)
{
  vexa::LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, { { 0, 1, 2, 3 } }));
  // The three entries are never set, as only the length matters here.
  const std::string text = ErrorText(
    [&] { vexa::InfiltrationLoads::ComputeBodyForces(mesh, vexa::TumorMassEffectGenerator::VectorType(3), 1.0f); });
  EXPECT_TRUE(Contains(text, "Body forces: the concentration has 3 entries for a mesh of 4 nodes")) << text;
}

TEST(BodyForces, UniformConcentrationGivesNoForceAndLambdaIsDampedEachLoad)
{
  LabelImageType::Pointer labels = MakeLabels(10, 10, 10, [](int, int, int) -> unsigned char { return 1; });
  InfiltrationGenerator   generator;
  generator.SetBodyForceCoefficient(0.001f); // the parameter 1.0
  generator.SetBodyForceDamping(0.95f);
  generator.UseGrid(MakeCubeMesh(4, 2.0, { 0.5, 0.5, 0.5 }), labels, nullptr);
  // The mesh exists only after UseGrid, and resizing does not keep or set values, so the fill has
  // to follow.
  generator.Concentration().set_size(generator.GetMesh()->GetNumberOfNodes());
  generator.Concentration().fill(0.6f);
  // Capture starts after the setup, so the log compared below holds only what the three loads
  // print.
  testing::internal::CaptureStdout();
  MatrixType forces;
  for (int load = 0; load < 3; ++load)
  {
    generator.ComputeForces(forces);
    EXPECT_LT(forces.absolute_value_max(), 1e-9f) << load;
  }
  const std::string log = testing::internal::GetCapturedStdout();
  // The first load prints the undamped value, so damping takes effect after each load: 1, 0.95,
  // then 0.95 * 0.95 = 0.9025. The printed figures are 1000 times the coefficient.
  EXPECT_EQ(log,
            "    Computing body forces with lambda = 1\n"
            "    Computing body forces with lambda = 0.95\n"
            "    Computing body forces with lambda = 0.9025\n");
  // Three loads leave three factors of 0.95, one more than the last line of the log shows.
  EXPECT_FLOAT_EQ(generator.GetCurrentBodyForceCoefficient(), 0.001f * 0.95f * 0.95f * 0.95f);
  // The configured value is kept for the next run.
  EXPECT_EQ(generator.GetBodyForceCoefficient(), 0.001f);
}

} // namespace
