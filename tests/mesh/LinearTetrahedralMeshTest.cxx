#include "fem/LinearTetrahedralMesh.h"

#include "common/Exception.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkCellType.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace
{

using vexa::LinearTetrahedralMesh;
using Point = std::array<double, 3>;

vtkSmartPointer<vtkUnstructuredGrid>
MakeGrid(const std::vector<Point> & nodes, const std::vector<std::vector<vtkIdType>> & cells)
{
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  for (const Point & p : nodes)
  {
    points->InsertNextPoint(p.data());
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  grid->Allocate(static_cast<vtkIdType>(cells.size()));
  for (const std::vector<vtkIdType> & c : cells)
  {
    const int type = c.size() == 4 ? VTK_TETRA : c.size() == 3 ? VTK_TRIANGLE : VTK_HEXAHEDRON;
    grid->InsertNextCell(type, static_cast<vtkIdType>(c.size()), c.data());
  }
  return grid;
}

std::vector<vtkIdType>
CellIds(vtkUnstructuredGrid * grid, vtkIdType cell)
{
  auto ids = vtkSmartPointer<vtkIdList>::New();
  grid->GetCellPoints(cell, ids);
  std::vector<vtkIdType> result;
  for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k)
  {
    result.push_back(ids->GetId(k));
  }
  return result;
}

vnl_vector<float>
Vec(double x, double y, double z)
{
  vnl_vector<float> v(3);
  v[0] = static_cast<float>(x);
  v[1] = static_cast<float>(y);
  v[2] = static_cast<float>(z);
  return v;
}

std::string
ErrorText(const std::function<void()> & f)
{
  try
  {
    f();
  }
  catch (const vexa::Exception & e)
  {
    return e.what();
  }
  return "";
}

// The unit tetrahedron in both node orders. Its barycentric coordinates are
// known in closed form: (1 - x - y - z, x, y, z) for the nodes in the order
// origin, e_x, e_y, e_z.
struct OrientationCase
{
  const char *           name;
  std::vector<Point>     nodes;
  std::vector<vtkIdType> expectedIds;  // cell ids after SetVTKMesh
  float                  expected[16]; // A, row-major
};

TEST(LinearTetrahedralMesh, UnitTetrahedronInBothOrders)
{
  const std::vector<OrientationCase> cases = {
    // det M = -1: nodes 0 and 3 are exchanged, the order becomes e_z, e_x, e_y, origin.
    { "inverted",
      { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } },
      { 3, 1, 2, 0 },
      { 0, 0, 1, 0, /**/ 1, 0, 0, 0, /**/ 0, 1, 0, 0, /**/ -1, -1, -1, 1 } },
    // det M = +1: kept, nodes origin, e_y, e_x, e_z.
    { "positive",
      { { 0, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 }, { 0, 0, 1 } },
      { 0, 1, 2, 3 },
      { -1, -1, -1, 1, /**/ 0, 1, 0, 0, /**/ 1, 0, 0, 0, /**/ 0, 0, 1, 0 } },
  };
  for (const OrientationCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto                  grid = MakeGrid(c.nodes, { { 0, 1, 2, 3 } });
    LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(grid);

    EXPECT_EQ(CellIds(grid, 0), c.expectedIds);
    ASSERT_EQ(mesh.GetNumberOfElements(), 1u);
    EXPECT_TRUE(mesh.IsTetrahedron(0));
    for (int j = 0; j < 4; ++j)
    {
      EXPECT_EQ(mesh.GetElementNodeIds(0)[j], static_cast<unsigned int>(c.expectedIds[j]));
    }
    EXPECT_FLOAT_EQ(mesh.GetElementVolume(0), 1.0f / 6.0f);
    EXPECT_EQ(mesh.GetElementVolumeData(0), mesh.GetElementVolume(0));
    for (int k = 0; k < 16; ++k)
    {
      EXPECT_FLOAT_EQ(mesh.GetElementMatrixData(0)[k], c.expected[k]) << "entry " << k;
    }
    const vnl_matrix<float> D = mesh.ComputeShapeFunctionDerivatives(0);
    ASSERT_EQ(D.rows(), 4u);
    ASSERT_EQ(D.cols(), 3u);
    for (unsigned int j = 0; j < 4; ++j)
    {
      for (unsigned int a = 0; a < 3; ++a)
      {
        EXPECT_FLOAT_EQ(D(j, a), c.expected[4 * j + a]);
      }
    }
    // Each node, in the stored order, maps to its own unit vector.
    for (int j = 0; j < 4; ++j)
    {
      const Point &           p = c.nodes[c.expectedIds[j]];
      const vnl_vector<float> lambda = mesh.ComputeShapeFunctions(0, Vec(p[0], p[1], p[2]));
      for (int i = 0; i < 4; ++i)
      {
        EXPECT_FLOAT_EQ(lambda[i], i == j ? 1.0f : 0.0f) << "node " << j << ", function " << i;
      }
    }
  }
}

// A tetrahedron far from the origin, as in a brain volume: t + s * (0, e_y,
// e_x, e_z). Its shape functions are lambda_1 = (y - ty) / s, lambda_2 = (x -
// tx) / s, lambda_3 = (z - tz) / s and lambda_0 = 1 - the others.
TEST(LinearTetrahedralMesh, ShapeFunctionsOfATranslatedTetrahedron)
{
  const Point  t = { 100.5, 120.25, 80.75 };
  const double s = 2.0;
  auto         grid =
    MakeGrid({ t, { t[0], t[1] + s, t[2] }, { t[0] + s, t[1], t[2] }, { t[0], t[1], t[2] + s } }, { { 0, 1, 2, 3 } });
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);
  EXPECT_EQ(CellIds(grid, 0), (std::vector<vtkIdType>{ 0, 1, 2, 3 }));
  EXPECT_FLOAT_EQ(mesh.GetElementVolume(0), static_cast<float>(s * s * s / 6.0));

  const float expected[16] = { -0.5f, -0.5f, -0.5f, static_cast<float>(1.0 + (t[0] + t[1] + t[2]) / s),
                               0.0f,  0.5f,  0.0f,  static_cast<float>(-t[1] / s),
                               0.5f,  0.0f,  0.0f,  static_cast<float>(-t[0] / s),
                               0.0f,  0.0f,  0.5f,  static_cast<float>(-t[2] / s) };
  for (int k = 0; k < 16; ++k)
  {
    EXPECT_FLOAT_EQ(mesh.GetElementMatrixData(0)[k], expected[k]) << "entry " << k;
  }

  const vnl_vector<float> centroid = mesh.ComputeShapeFunctions(0, Vec(t[0] + s / 4, t[1] + s / 4, t[2] + s / 4));
  for (int i = 0; i < 4; ++i)
  {
    // Float evaluation of A * p at |p| ~ 100 rounds to a few 1e-5.
    EXPECT_NEAR(centroid[i], 0.25f, 1e-4f);
  }
  for (int j = 0; j < 4; ++j)
  {
    const double *          p = mesh.GetNodeCoordinates(j);
    const vnl_vector<float> lambda = mesh.ComputeShapeFunctions(0, Vec(p[0], p[1], p[2]));
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_NEAR(lambda[i], i == j ? 1.0f : 0.0f, 1e-4f) << "node " << j << ", function " << i;
    }
  }
}

// The stored inverse agrees with VNL's SVD inverse of the float coordinate
// matrix to the SVD's own rounding, for elements of brain-mesh size and shape.
TEST(LinearTetrahedralMesh, InverseAgreesWithSvdInverse)
{
  const std::vector<std::vector<Point>> elements = {
    { { 91.3, 107.9, 88.2 }, { 93.1, 108.4, 87.6 }, { 92.0, 110.2, 89.0 }, { 91.8, 108.8, 90.4 } },
    { { 20.0, 30.0, 40.0 }, { 21.5, 30.2, 40.1 }, { 20.3, 31.7, 39.8 }, { 20.6, 30.4, 41.9 } },
    { { 150.2, 60.1, 30.7 }, { 149.1, 61.9, 31.2 }, { 151.4, 62.3, 29.9 }, { 150.0, 60.8, 33.1 } },
  };
  for (std::size_t i = 0; i < elements.size(); ++i)
  {
    SCOPED_TRACE(i);
    auto                  grid = MakeGrid(elements[i], { { 0, 1, 2, 3 } });
    LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(grid);

    const std::vector<vtkIdType> ids = CellIds(grid, 0);
    vnl_matrix<float>            M(4, 4, 1.0f);
    for (int j = 0; j < 4; ++j)
    {
      for (int a = 0; a < 3; ++a)
      {
        M(a, j) = static_cast<float>(elements[i][ids[j]][a]);
      }
    }
    const vnl_svd<float>    svd(M, 0.0f);
    const vnl_matrix<float> reference = svd.inverse();
    const float             condition = svd.sigma_max() / svd.sigma_min();
    float                   largest = 0.0f;
    for (unsigned int k = 0; k < 16; ++k)
    {
      largest = std::max(largest, std::abs(reference.data_block()[k]));
    }
    const float tolerance = 4.0f * condition * 1.2e-7f * largest;
    for (unsigned int k = 0; k < 16; ++k)
    {
      EXPECT_NEAR(mesh.GetElementMatrixData(0)[k], reference.data_block()[k], tolerance) << "entry " << k;
    }
    // Volume from the edge vectors: |(e1 x e2) . e3| / 6.
    const Point & p0 = elements[i][0];
    double        e[3][3];
    for (int k = 0; k < 3; ++k)
    {
      for (int a = 0; a < 3; ++a)
      {
        e[k][a] = elements[i][k + 1][a] - p0[a];
      }
    }
    const double triple = (e[0][1] * e[1][2] - e[0][2] * e[1][1]) * e[2][0] +
                          (e[0][2] * e[1][0] - e[0][0] * e[1][2]) * e[2][1] +
                          (e[0][0] * e[1][1] - e[0][1] * e[1][0]) * e[2][2];
    EXPECT_NEAR(mesh.GetElementVolume(0), std::abs(triple) / 6.0, 1e-5 * std::abs(triple));
  }
}

// Cells that cannot be inverted get substitutes, without re-ordering.
TEST(LinearTetrahedralMesh, DegenerateAndNonTetrahedralCells)
{
  // Nodes 0-3 are coplanar (z = 0), 4-7 complete a unit cube with them.
  auto grid =
    MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 }, { 0, 0, 1 }, { 1, 0, 1 }, { 0, 1, 1 }, { 1, 1, 1 } },
             { { 0, 1, 2, 3 }, { 0, 1, 2 }, { 0, 1, 3, 2, 4, 5, 7, 6 }, { 0, 2, 1, 4 } });
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);
  ASSERT_EQ(mesh.GetNumberOfElements(), 4u);
  ASSERT_EQ(mesh.GetNumberOfNodes(), 8u);

  struct Case
  {
    unsigned int cell;
    bool         tetrahedron;
    float        diagonal; // A = diagonal * I
  };
  for (const Case & c : { Case{ 0, true, 1e-10f }, Case{ 1, false, 0.0f }, Case{ 2, false, 0.0f } })
  {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(mesh.IsTetrahedron(c.cell), c.tetrahedron);
    EXPECT_EQ(mesh.GetElementVolume(c.cell), 1e-10f);
    for (int k = 0; k < 16; ++k)
    {
      EXPECT_EQ(mesh.GetElementMatrixData(c.cell)[k], k % 5 == 0 ? c.diagonal : 0.0f) << "entry " << k;
    }
    const vnl_vector<float> lambda = mesh.ComputeShapeFunctions(c.cell, Vec(2, 3, 4));
    const float             expected[4] = { 2 * c.diagonal, 3 * c.diagonal, 4 * c.diagonal, c.diagonal };
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_FLOAT_EQ(lambda[i], expected[i]);
    }
  }
  EXPECT_EQ(CellIds(grid, 0), (std::vector<vtkIdType>{ 0, 1, 2, 3 }));
  EXPECT_EQ(CellIds(grid, 2).size(), 8u);
  // The cell after them is still read at its own index (origin, e_y, e_x, e_z).
  EXPECT_FLOAT_EQ(mesh.GetElementVolume(3), 1.0f / 6.0f);
  EXPECT_FLOAT_EQ(mesh.GetElementMatrixData(3)[4 * 1 + 1], 1.0f);
}

TEST(LinearTetrahedralMesh, BoundsErrorsEmptyAndMissingGrids)
{
  LinearTetrahedralMesh mesh;
  EXPECT_EQ(mesh.GetVTKMesh(), nullptr);
  EXPECT_EQ(mesh.GetNumberOfElements(), 0u);
  EXPECT_NE(ErrorText([&] { mesh.GetElementVolume(0); }).find("DynArray[i] access out of bounds, index = 0, size = 0"),
            std::string::npos);

  auto grid = MakeGrid({ { 0, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 }, { 0, 0, 1 } }, { { 0, 1, 2, 3 } });
  mesh.SetVTKMesh(grid);
  const std::string outOfRange = "DynArray[i] access out of bounds, index = 1, size = 1";
  EXPECT_NE(ErrorText([&] { mesh.GetElementVolume(1); }).find(outOfRange), std::string::npos);
  EXPECT_NE(ErrorText([&] { mesh.ComputeShapeFunctions(1, Vec(0, 0, 0)); }).find(outOfRange), std::string::npos);
  EXPECT_NE(ErrorText([&] { mesh.ComputeShapeFunctionDerivatives(1); }).find(outOfRange), std::string::npos);
  EXPECT_NE(ErrorText([&] { mesh.ComputeShapeFunctions(0, vnl_vector<float>(2, 0.0f)); }).find("2 coordinates"),
            std::string::npos);

  mesh.Clear();
  EXPECT_EQ(mesh.GetVTKMesh(), grid.GetPointer());
  EXPECT_EQ(mesh.GetNumberOfElements(), 0u);
  EXPECT_EQ(mesh.GetNumberOfNodes(), 0u);
  EXPECT_NE(ErrorText([&] { mesh.ComputeShapeFunctionDerivatives(0); })
              .find("DynArray[i] access out of bounds, index = 0, size = 0"),
            std::string::npos);

  // A grid without cells: no elements, but its nodes are there.
  auto empty = MakeGrid({ { 1, 2, 3 } }, {});
  mesh.SetVTKMesh(empty);
  EXPECT_EQ(mesh.GetNumberOfElements(), 0u);
  ASSERT_EQ(mesh.GetNumberOfNodes(), 1u);
  EXPECT_EQ(mesh.GetNodeElementsBegin(0), mesh.GetNodeElementsEnd(0));
  EXPECT_NE(empty->GetCellLinks(), nullptr);

  // No grid at all empties the mesh.
  mesh.SetVTKMesh(static_cast<vtkUnstructuredGrid *>(nullptr));
  EXPECT_EQ(mesh.GetVTKMesh(), nullptr);
  EXPECT_EQ(mesh.GetNumberOfElements(), 0u);
  EXPECT_EQ(mesh.GetNumberOfNodes(), 0u);
}

TEST(LinearTetrahedralMesh, CellWithUnknownNodeIsAnError)
{
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (int i = 0; i < 4; ++i)
  {
    points->InsertNextPoint(i, i * i, 0.5 * i * i * i);
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  grid->Allocate(1);
  const vtkIdType ids[4] = { 0, 1, 2, 7 };
  grid->InsertNextCell(VTK_TETRA, 4, ids);
  LinearTetrahedralMesh mesh;
  const std::string     text = ErrorText([&] { mesh.SetVTKMesh(grid); });
  EXPECT_NE(text.find("cell 0 refers to node 7, but the grid has 4 points"), std::string::npos) << text;
  EXPECT_EQ(mesh.GetNumberOfElements(), 0u);
}

// Node-to-element lists match the grid's own links, in ascending cell id,
// after re-orientation; nodes and connectivity are copied as the grid has them.
TEST(LinearTetrahedralMesh, FlatCopiesMatchTheGrid)
{
  // Two tetrahedra sharing the face (1, 2, 3), one of each orientation, a
  // triangle and a node (5) that no cell uses.
  auto grid = MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 1, 1, 1 }, { 5, 5, 5 } },
                       { { 0, 1, 2, 3 }, { 4, 1, 3, 2 }, { 0, 4, 3 } });
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);
  ASSERT_EQ(mesh.GetNumberOfNodes(), 6u);
  ASSERT_EQ(mesh.GetNumberOfElements(), 3u);

  for (unsigned int e = 0; e < 2; ++e)
  {
    const std::vector<vtkIdType> ids = CellIds(grid, e);
    for (int j = 0; j < 4; ++j)
    {
      EXPECT_EQ(mesh.GetElementNodeIds(e)[j], static_cast<unsigned int>(ids[j]));
    }
    EXPECT_GT(mesh.GetElementVolume(e), 0.1f);
  }
  EXPECT_FALSE(mesh.IsTetrahedron(2));

  for (unsigned int i = 0; i < 6; ++i)
  {
    SCOPED_TRACE(i);
    double p[3];
    grid->GetPoint(i, p);
    for (int a = 0; a < 3; ++a)
    {
      EXPECT_EQ(mesh.GetNodeCoordinates(i)[a], p[a]);
    }
    vtkIdType   count;
    vtkIdType * cells;
    grid->GetPointCells(i, count, cells);
    // The grid lists them in an order of its own.
    std::vector<unsigned int> fromGrid(cells, cells + count);
    std::sort(fromGrid.begin(), fromGrid.end());
    const std::vector<unsigned int> flat(mesh.GetNodeElementsBegin(i), mesh.GetNodeElementsEnd(i));
    EXPECT_EQ(flat, fromGrid);
  }
  const std::vector<unsigned int> node3(mesh.GetNodeElementsBegin(3), mesh.GetNodeElementsEnd(3));
  EXPECT_EQ(node3, (std::vector<unsigned int>{ 0, 1, 2 }));
}

// A 20^3 block of unit cubes, each cut into the six Kuhn tetrahedra (half of
// them in inverted node order), is split over several threads; the data are
// the same as on one thread, and the volumes fill the block exactly.
TEST(LinearTetrahedralMesh, ThreadCountDoesNotChangeTheResult)
{
  const int          cubes = 20;
  const int          side = cubes + 1;
  std::vector<Point> nodes;
  for (int z = 0; z < side; ++z)
  {
    for (int y = 0; y < side; ++y)
    {
      for (int x = 0; x < side; ++x)
      {
        nodes.push_back({ 10.0 + x, 20.0 + y, 30.0 + z });
      }
    }
  }
  const int permutations[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
  std::vector<std::vector<vtkIdType>> cells;
  for (int z = 0; z < cubes; ++z)
  {
    for (int y = 0; y < cubes; ++y)
    {
      for (int x = 0; x < cubes; ++x)
      {
        for (const auto & axes : permutations)
        {
          int                    corner[3] = { x, y, z };
          std::vector<vtkIdType> cell;
          cell.push_back((corner[2] * side + corner[1]) * side + corner[0]);
          for (int step = 0; step < 3; ++step)
          {
            ++corner[axes[step]];
            cell.push_back((corner[2] * side + corner[1]) * side + corner[0]);
          }
          cells.push_back(cell);
        }
      }
    }
  }
  auto                  serialGrid = MakeGrid(nodes, cells);
  auto                  parallelGrid = MakeGrid(nodes, cells);
  LinearTetrahedralMesh serial;
  LinearTetrahedralMesh parallel;
  serial.SetNumberOfThreads(1);
  parallel.SetNumberOfThreads(5);
  serial.SetVTKMesh(serialGrid);
  parallel.SetVTKMesh(parallelGrid);

  const unsigned int n = static_cast<unsigned int>(cells.size());
  ASSERT_EQ(parallel.GetNumberOfElements(), n);
  double total = 0.0;
  for (unsigned int e = 0; e < n; ++e)
  {
    ASSERT_EQ(parallel.GetElementVolume(e), serial.GetElementVolume(e));
    EXPECT_FLOAT_EQ(parallel.GetElementVolume(e), 1.0f / 6.0f);
    total += parallel.GetElementVolume(e);
    for (int k = 0; k < 16; ++k)
    {
      ASSERT_EQ(parallel.GetElementMatrixData(e)[k], serial.GetElementMatrixData(e)[k]);
    }
    for (int j = 0; j < 4; ++j)
    {
      ASSERT_EQ(parallel.GetElementNodeIds(e)[j], serial.GetElementNodeIds(e)[j]);
    }
    EXPECT_EQ(CellIds(parallelGrid, e), CellIds(serialGrid, e));
  }
  EXPECT_NEAR(total, cubes * cubes * cubes, 1e-3);
  for (unsigned int i = 0; i < parallel.GetNumberOfNodes(); ++i)
  {
    const std::vector<unsigned int> list(parallel.GetNodeElementsBegin(i), parallel.GetNodeElementsEnd(i));
    ASSERT_EQ(list, std::vector<unsigned int>(serial.GetNodeElementsBegin(i), serial.GetNodeElementsEnd(i)));
    ASSERT_TRUE(std::is_sorted(list.begin(), list.end()));
    vtkIdType   count;
    vtkIdType * linked;
    parallelGrid->GetPointCells(i, count, linked);
    std::vector<unsigned int> fromGrid(linked, linked + count);
    std::sort(fromGrid.begin(), fromGrid.end());
    ASSERT_EQ(list, fromGrid);
  }
}

// The generators hand the same grid to a second mesh; it is already oriented,
// so the second mesh sees the same cells and stores the same data.
TEST(LinearTetrahedralMesh, SameGridTwice)
{
  auto grid =
    MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 1, 1, 1 } }, { { 0, 1, 2, 3 }, { 4, 1, 2, 3 } });
  LinearTetrahedralMesh first;
  first.SetVTKMesh(grid);
  const std::vector<vtkIdType> a = CellIds(grid, 0);
  const std::vector<vtkIdType> b = CellIds(grid, 1);
  LinearTetrahedralMesh        second;
  second.SetNumberOfThreads(3);
  second.SetVTKMesh(grid);
  EXPECT_EQ(CellIds(grid, 0), a);
  EXPECT_EQ(CellIds(grid, 1), b);
  for (unsigned int e = 0; e < 2; ++e)
  {
    EXPECT_EQ(second.GetElementVolume(e), first.GetElementVolume(e));
    for (int k = 0; k < 16; ++k)
    {
      EXPECT_EQ(second.GetElementMatrixData(e)[k], first.GetElementMatrixData(e)[k]);
    }
  }
}

} // namespace
