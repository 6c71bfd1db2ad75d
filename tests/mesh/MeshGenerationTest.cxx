#include "fem/MeshGeneration.h"

#include "common/Exception.h"
#include "common/RandomGenerator.h"

#include <gtest/gtest.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <vtkCellType.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using Tetrahedron = std::array<vtkIdType, 4>;

// A 10 x 10 x 10 mm image of spacing 1 with origin (0, 0, 0) and the given
// value everywhere, or value - below x = split, +1 from there on.
vexa::FloatImageType::Pointer
MakeDomain(float value, double origin = 0.0, double split = 1e9)
{
  auto                             image = vexa::FloatImageType::New();
  vexa::FloatImageType::RegionType region;
  vexa::FloatImageType::SizeType   size = { { 10, 10, 10 } };
  vexa::FloatImageType::PointType  o;
  o.Fill(origin);
  region.SetSize(size);
  image->SetRegions(region);
  image->SetOrigin(o);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<vexa::FloatImageType> it(image, region); !it.IsAtEnd(); ++it)
  {
    it.Set(origin + static_cast<double>(it.GetIndex()[0]) < split ? value : 1.0f);
  }
  return image;
}

// Points on a jittered 5 x 5 x 5 lattice of pitch 2 starting at (1, 1, 1),
// all well inside MakeDomain's image.
vtkSmartPointer<vtkPoints>
MakeCloud(unsigned int seed = 7)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  auto                                   points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  for (int z = 0; z < 5; ++z)
  {
    for (int y = 0; y < 5; ++y)
    {
      for (int x = 0; x < 5; ++x)
      {
        points->InsertNextPoint(1 + 2 * x + jitter(engine), 1 + 2 * y + jitter(engine), 1 + 2 * z + jitter(engine));
      }
    }
  }
  return points;
}

std::vector<Tetrahedron>
SortedTetrahedra(vtkUnstructuredGrid * grid)
{
  std::vector<Tetrahedron> result;
  for (vtkIdType c = 0; c < grid->GetNumberOfCells(); ++c)
  {
    EXPECT_EQ(grid->GetCellType(c), VTK_TETRA);
    vtkIdType         n;
    const vtkIdType * ids;
    grid->GetCellPoints(c, n, ids);
    EXPECT_EQ(n, 4);
    Tetrahedron t = { ids[0], ids[1], ids[2], ids[3] };
    std::sort(t.begin(), t.end());
    result.push_back(t);
  }
  std::sort(result.begin(), result.end());
  return result;
}

double
Volume(vtkUnstructuredGrid * grid, const Tetrahedron & t)
{
  double p[4][3];
  for (int j = 0; j < 4; ++j)
  {
    grid->GetPoint(t[j], p[j]);
  }
  double e[3][3];
  for (int k = 0; k < 3; ++k)
  {
    for (int a = 0; a < 3; ++a)
    {
      e[k][a] = p[k + 1][a] - p[0][a];
    }
  }
  return std::abs((e[0][1] * e[1][2] - e[0][2] * e[1][1]) * e[2][0] +
                  (e[0][2] * e[1][0] - e[0][0] * e[1][2]) * e[2][1] +
                  (e[0][0] * e[1][1] - e[0][1] * e[1][0]) * e[2][2]) /
         6.0;
}

double
TotalVolume(vtkUnstructuredGrid * grid)
{
  double total = 0.0;
  for (const Tetrahedron & t : SortedTetrahedra(grid))
  {
    total += Volume(grid, t);
  }
  return total;
}

class BuildTetrahedralMeshTest : public testing::TestWithParam<bool>
{
};

// Exactly three open-uniform draws per point, x, y, z, in point order.
TEST_P(BuildTetrahedralMeshTest, PerturbationDrawsThreePerPoint)
{
  auto                    cloud = MakeCloud();
  const vtkIdType         n = cloud->GetNumberOfPoints();
  vexa::RandomGenerator * random = vexa::RandomGenerator::GetInstance();
  random->Seed(1234);
  std::vector<double> u(3 * n);
  for (double & value : u)
  {
    value = random->GetUniformOpen();
  }
  const unsigned int next = random->GetInteger();

  random->Seed(1234);
  auto grid = vexa::BuildTetrahedralMesh(cloud, MakeDomain(-1.0f), GetParam());
  EXPECT_EQ(random->GetInteger(), next);

  ASSERT_EQ(grid->GetNumberOfPoints(), n);
  double largest = 0.0;
  for (vtkIdType i = 0; i < n; ++i)
  {
    double before[3];
    double after[3];
    cloud->GetPoint(i, before);
    grid->GetPoint(i, after);
    for (int a = 0; a < 3; ++a)
    {
      EXPECT_NEAR(after[a], before[a] + (2.0 * u[3 * i + a] - 1.0) * 0.05, 1e-12);
      largest = std::max(largest, std::abs(after[a] - before[a]));
    }
  }
  EXPECT_LT(largest, 0.05);
  EXPECT_GT(largest, 0.04);
  EXPECT_GT(grid->GetNumberOfCells(), n);
  EXPECT_NE(grid->GetCellLinks(), nullptr);
}

// Centroids are tested against the domain: kept at -0.1, dropped at -0.09 or
// outside the image buffer. Points outside every kept cell stay as nodes.
TEST_P(BuildTetrahedralMeshTest, CentroidFilter)
{
  vexa::RandomGenerator::GetInstance()->Seed(99);
  auto       cloud = MakeCloud();
  const auto all = vexa::BuildTetrahedralMesh(cloud, MakeDomain(-5.0f), GetParam());
  ASSERT_GT(all->GetNumberOfCells(), 0);

  struct Case
  {
    const char *                  name;
    vexa::FloatImageType::Pointer domain;
    bool                          keepAll;
  };
  const Case cases[] = {
    { "at -0.1", MakeDomain(-0.1f), true },
    { "at -0.09", MakeDomain(-0.09f), false },
    { "outside the buffer", MakeDomain(-5.0f, 100.0), false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    vexa::RandomGenerator::GetInstance()->Seed(99);
    const auto grid = vexa::BuildTetrahedralMesh(cloud, c.domain, GetParam());
    EXPECT_EQ(grid->GetNumberOfPoints(), cloud->GetNumberOfPoints());
    EXPECT_EQ(grid->GetNumberOfCells(), c.keepAll ? all->GetNumberOfCells() : 0);
  }

  // Voxels up to x = 4 hold -5, from x = 5 on +1, so the interpolated value
  // is at most -0.1 up to x = 4 + 4.9 / 6.
  vexa::RandomGenerator::GetInstance()->Seed(99);
  const auto            half = vexa::BuildTetrahedralMesh(cloud, MakeDomain(-5.0f, 0.0, 4.5), GetParam());
  const double          threshold = 4.0 + 4.9 / 6.0;
  std::set<Tetrahedron> expected;
  for (const Tetrahedron & t : SortedTetrahedra(all))
  {
    double x = 0.0;
    for (vtkIdType id : t)
    {
      x += cloud->GetPoint(id)[0];
    }
    if (x / 4.0 <= threshold)
    {
      expected.insert(t);
    }
  }
  const std::vector<Tetrahedron> kept = SortedTetrahedra(half);
  EXPECT_EQ(std::set<Tetrahedron>(kept.begin(), kept.end()), expected);
  ASSERT_EQ(half->GetNumberOfPoints(), cloud->GetNumberOfPoints());
  // The lattice's last column, x about 9, lies in no kept cell.
  vtkIdType   count = -1;
  vtkIdType * cells = nullptr;
  half->GetPointCells(4, count, cells);
  EXPECT_EQ(count, 0);
  EXPECT_NEAR(half->GetPoint(4)[0], cloud->GetPoint(4)[0], 0.05);
}

INSTANTIATE_TEST_SUITE_P(Triangulations,
                         BuildTetrahedralMeshTest,
                         testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> & p) { return p.param ? "Qhull" : "Delaunay3D"; });

// Both triangulations of the same perturbed points are Delaunay: they agree on
// every tetrahedron whose centroid is away from the hull, where vtkDelaunay3D's
// bounding points may cut off flat boundary cells.
TEST(BuildTetrahedralMesh, QhullAndDelaunay3DAgree)
{
  auto cloud = MakeCloud(11);
  // Inside a sphere of radius 3.5 around the cloud's centre (5, 5, 5).
  auto domain = MakeDomain(0.0f);
  for (itk::ImageRegionIteratorWithIndex<vexa::FloatImageType> it(domain, domain->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto & i = it.GetIndex();
    it.Set(static_cast<float>(std::sqrt((static_cast<double>(i[0]) - 5.0) * (static_cast<double>(i[0]) - 5.0) +
                                        (static_cast<double>(i[1]) - 5.0) * (static_cast<double>(i[1]) - 5.0) +
                                        (static_cast<double>(i[2]) - 5.0) * (static_cast<double>(i[2]) - 5.0)) -
                              3.5));
  }
  vexa::RandomGenerator::GetInstance()->Seed(5);
  const auto withQhull = vexa::BuildTetrahedralMesh(cloud, domain, true);
  vexa::RandomGenerator::GetInstance()->Seed(5);
  const auto withVtk = vexa::BuildTetrahedralMesh(cloud, domain, false);
  ASSERT_EQ(withQhull->GetNumberOfPoints(), withVtk->GetNumberOfPoints());
  for (vtkIdType i = 0; i < withQhull->GetNumberOfPoints(); ++i)
  {
    for (int a = 0; a < 3; ++a)
    {
      EXPECT_EQ(withQhull->GetPoint(i)[a], withVtk->GetPoint(i)[a]);
    }
  }
  const std::vector<Tetrahedron> a = SortedTetrahedra(withQhull);
  EXPECT_GT(a.size(), 50u);
  EXPECT_EQ(a, SortedTetrahedra(withVtk));
}

TEST(BuildTetrahedralMesh, MissingArgumentsAreErrors)
{
  auto cloud = MakeCloud();
  EXPECT_THROW(vexa::BuildTetrahedralMesh(nullptr, MakeDomain(-1.0f), true), vexa::Exception);
  EXPECT_THROW(vexa::BuildTetrahedralMesh(cloud, nullptr, true), vexa::Exception);
  EXPECT_THROW(vexa::QhullTetrahedralize(nullptr), vexa::Exception);
}

// The unit cube's corners and interior points: the tetrahedra fill the cube
// exactly once, and the grid shares the given points.
TEST(QhullTetrahedralize, FillsTheConvexHull)
{
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  for (int c = 0; c < 8; ++c)
  {
    points->InsertNextPoint(c & 1, (c >> 1) & 1, (c >> 2) & 1);
  }
  std::mt19937                           engine(3);
  std::uniform_real_distribution<double> inside(0.1, 0.9);
  for (int i = 0; i < 40; ++i)
  {
    points->InsertNextPoint(inside(engine), inside(engine), inside(engine));
  }
  testing::internal::CaptureStderr();
  const auto        grid = vexa::QhullTetrahedralize(points);
  const auto        again = vexa::QhullTetrahedralize(points);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "");

  EXPECT_EQ(grid->GetPoints(), points.GetPointer());
  EXPECT_NE(grid->GetCellLinks(), nullptr);
  EXPECT_NEAR(TotalVolume(grid), 1.0, 1e-6);
  // Every point is a vertex of the triangulation.
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i)
  {
    vtkIdType   count;
    vtkIdType * cells;
    grid->GetPointCells(i, count, cells);
    EXPECT_GT(count, 0) << "point " << i;
  }
  // Qhull's state lives in the call: a second run gives the same cells.
  EXPECT_EQ(SortedTetrahedra(again), SortedTetrahedra(grid));
}

// Too few points for a 3-D triangulation: qhull reports its error, the run
// ends through its error return and frees everything, and qhull runs again.
TEST(QhullTetrahedralize, QhullErrorEndsOnlyThatRun)
{
  auto few = vtkSmartPointer<vtkPoints>::New();
  few->InsertNextPoint(0, 0, 0);
  few->InsertNextPoint(1, 0, 0);
  few->InsertNextPoint(0, 1, 0);
  testing::internal::CaptureStderr();
  const auto        failed = vexa::QhullTetrahedralize(few);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed->GetNumberOfCells(), 0);
  EXPECT_EQ(failed->GetNumberOfPoints(), 3);
  EXPECT_NE(errors.find("QH"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("did not"), std::string::npos) << errors;

  const auto empty = vexa::QhullTetrahedralize(vtkSmartPointer<vtkPoints>::New());
  EXPECT_EQ(empty->GetNumberOfCells(), 0);

  auto cloud = MakeCloud();
  EXPECT_GT(vexa::QhullTetrahedralize(cloud)->GetNumberOfCells(), 0);
}

} // namespace
