#include "MassEffectFixtures.h"

#include "fem/MeshGeneration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

using namespace vexa_test;
using Generator = TestGenerator;

TEST(MeshUpdate, NodesFollowTheTissueExceptFixedOnesAndThoseLeavingTheBrain)
{
  // Brain: the cube [2, 21]^3 in a 24^3 grid. A constant forward displacement
  // of 1.5 mm along +x moves every free node from its healthy position; nodes
  // that would leave the brain, and fixed nodes, stay where they are.
  LabelImageType::Pointer labels = MakeBlockWithTumor(24, 2, 0.0);
  Generator               generator;
  generator.SetLabelImage(labels);
  generator.SetDomainGrid(
    vexa::BuildTetrahedralMesh(MakeLatticePoints(2, 21, 3)->GetPoints(), generator.GetBrainDistanceMap(), true));
  generator.UseDomainAsSimulationMesh();
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  generator.NodeTypes().assign(n, Generator::FreeNode);
  for (unsigned int i = 0; i < n; i += 5)
  {
    generator.NodeTypes()[i] = Generator::FixedNode;
  }
  std::vector<std::array<double, 3>> healthy(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    const double * p = generator.Domain()->GetNodeCoordinates(i);
    healthy[i] = { p[0], p[1], p[2] };
  }
  DisplacementFieldType::Pointer inverse = MakeField(labels,
                                                     [](const itk::Point<double, 3> &)
                                                     {
                                                       itk::Vector<float, 3> v(0.0f);
                                                       v[0] = 1.5f;
                                                       return v;
                                                     });
  for (int step = 0; step < 2; ++step)
  {
    // The same accumulated field twice: the second update must not add to the first.
    generator.UpdateMesh(inverse);
  }
  ASSERT_EQ(generator.GetMesh()->GetNumberOfNodes(), n);
  const double jitter = 2 * 0.05 + 1e-9; // two rebuilds, each moves a point by < 0.05 per axis
  unsigned int moved = 0, stayed = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    SCOPED_TRACE(i);
    const auto & X = healthy[i];
    const bool   fixed = generator.NodeTypes()[i] == Generator::FixedNode;
    // Lattice nodes on the faces y, z = 2 stay on the brain surface (distance
    // about 0) when moved along x; x + 1.5 beyond 21 is outside the brain.
    const bool onSurface = std::fabs(X[1] - 2) < 0.06 || std::fabs(X[2] - 2) < 0.06;
    const bool leaves = onSurface || X[0] + 1.5 > 21.2;
    const bool deep = X[0] > 1.9 && X[1] > 2.2 && X[2] > 2.2 && X[1] < 20.8 && X[2] < 20.8 && X[0] + 1.5 < 20.8;
    ASSERT_TRUE(leaves || deep);
    const double   dx = (fixed || leaves) ? 0.0 : 1.5;
    const double * p = generator.GetMesh()->GetNodeCoordinates(i);
    EXPECT_NEAR(p[0], X[0] + dx, jitter);
    EXPECT_NEAR(p[1], X[1], jitter);
    EXPECT_NEAR(p[2], X[2], jitter);
    if (dx > 0)
    {
      ++moved;
      EXPECT_NEAR(generator.NodePositions()(i, 0), X[0] + 1.5, 1e-4);
    }
    else
    {
      ++stayed;
    }
  }
  EXPECT_GT(moved, n / 4);
  EXPECT_GT(stayed, n / 4);
}

} // namespace
