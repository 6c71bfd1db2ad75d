#include "MassEffectFixtures.h"

#include "fem/MeshGeneration.h"

#include <gtest/gtest.h>

#include <vtkPoints.h>

#include <cmath>

namespace
{

using namespace vexa_test;
using Generator = vexa::TumorMassEffectGenerator;

// The points keep their coordinates in single precision.
constexpr double kFloatPoint = 1e-7;

TEST(MeshUpdate, NodesFollowTheTissueExceptFixedOnesAndThoseLeavingTheBrain)
{
  // Brain: the cube [2, 21]^3 in a 24^3 grid. A constant forward displacement
  // of 1.5 mm along +x moves every free node from its healthy position; nodes
  // that would leave the brain, and fixed nodes, stay where they are.
  LabelImageType::Pointer labels = MakeBlockWithTumor(24, 2, 0.0);
  Generator               generator;
  generator.SetLabelImage(labels);
  const FloatImageType *      brain = generator.GetBrainDistanceMap();
  vexa::LinearTetrahedralMesh domain;
  domain.SetVTKMesh(vexa::BuildTetrahedralMesh(MakeLatticePoints(2, 21, 3)->GetPoints(), brain, true));
  const unsigned int n = domain.GetNumberOfNodes();
  std::vector<int>   types(n, Generator::FreeNode);
  for (unsigned int i = 0; i < n; i += 5)
  {
    types[i] = Generator::FixedNode;
  }
  DisplacementFieldType::Pointer inverse = MakeField(labels,
                                                     [](const itk::Point<double, 3> &)
                                                     {
                                                       itk::Vector<float, 3> v(0.0f);
                                                       v[0] = 1.5f;
                                                       return v;
                                                     });

  // The same accumulated field twice, the second time from the mesh rebuilt
  // on the first moves: it must not add to them.
  vexa::LinearTetrahedralMesh current;
  current.SetVTKMesh(domain.GetVTKMesh());
  for (int step = 0; step < 2; ++step)
  {
    SCOPED_TRACE(step);
    vnl_matrix<float>                positions;
    const vtkSmartPointer<vtkPoints> points =
      vexa::MassEffectMesh::MoveNodes(domain, current, types, inverse, brain, positions);
    ASSERT_EQ(points->GetNumberOfPoints(), vtkIdType(n));
    ASSERT_EQ(positions.rows(), n);
    unsigned int moved = 0, stayed = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
      SCOPED_TRACE(i);
      const double * X = domain.GetNodeCoordinates(i);
      const double * here = current.GetNodeCoordinates(i);
      // Lattice nodes on the faces y, z = 2 stay on the brain surface
      // (distance about 0) when moved along x; x + 1.5 beyond 21 is outside
      // the brain.
      const bool onSurface = std::fabs(X[1] - 2) < 0.06 || std::fabs(X[2] - 2) < 0.06;
      const bool leaves = onSurface || X[0] + 1.5 > 21.2;
      const bool deep = X[0] > 1.9 && X[1] > 2.2 && X[2] > 2.2 && X[1] < 20.8 && X[2] < 20.8 && X[0] + 1.5 < 20.8;
      ASSERT_TRUE(leaves || deep);
      double p[3];
      points->GetPoint(i, p);
      if (types[i] == Generator::FixedNode || leaves)
      {
        ++stayed;
        for (unsigned int k = 0; k < 3; ++k)
        {
          EXPECT_NEAR(p[k], here[k], kFloatPoint * std::fabs(here[k]));
        }
      }
      else
      {
        ++moved;
        EXPECT_NEAR(p[0], X[0] + 1.5, kFloatPoint * (X[0] + 1.5));
        EXPECT_NEAR(p[1], X[1], kFloatPoint * X[1]);
        EXPECT_NEAR(p[2], X[2], kFloatPoint * X[2]);
      }
      for (unsigned int k = 0; k < 3; ++k)
      {
        EXPECT_EQ(positions(i, k), static_cast<float>(p[k]));
      }
    }
    EXPECT_GT(moved, n / 4);
    EXPECT_GT(stayed, n / 4);
    current.SetVTKMesh(vexa::BuildTetrahedralMesh(points, brain, true));
  }
}

} // namespace
