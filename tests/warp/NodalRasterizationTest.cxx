/*
 * Checks how nodal values of a tetrahedral mesh are spread onto a label image's voxels. An element
 * adds the barycentric mix of its four nodes to each labelled voxel it covers, and the sum is
 * divided by the accumulated weight, so voxels shared by elements get a mean. A parameterised
 * fixture checks one element against a linear field, a second test covers shared faces and thread
 * counts, and the last compares bits with a plain loop over elements and voxels. Nodal arrays are
 * interleaved: component k of node i is at K * i + k.
 */
#include "masseffect/MassEffectFixtures.h"

#include "common/DanielssonDistanceMap.h"
#include "fem/LinearTetrahedralMesh.h"
#include "fem/MeshGeneration.h"
#include "warp/NodalRasterization.h"
#include "warp/WarpConstants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

using namespace vexa_test;

// One tetrahedron x, y, z >= 0, x + y + z <= 10 (in voxels shifted by the
// origin), with nodal displacements of the linear field u(p) = G p + c.
class Rasterization : public testing::TestWithParam<double>
{
protected:
  // Barycentric interpolation reproduces a linear field up to rounding, so this function gives
  // both the nodal values and the expected voxel values. At (3, 1, 2) it returns (0.4, 1.1, 0.2).
  static itk::Vector<float, 3>
  Linear(double x, double y, double z)
  {
    itk::Vector<float, 3> u;
    u[0] = float(0.1 * x - 0.2 * y + 0.3);
    u[1] = float(0.05 * z + 1.0);
    u[2] = float(-0.1 * x + 0.1 * y + 0.2 * z);
    return u;
  }
  // Sets up labels, mesh and field and runs the rasterisation with two threads. `shift` moves the
  // image origin along x while the mesh stays in place, which slides the voxel centres across the
  // slanted face.
  void
  Build(double shift, std::function<unsigned char(int, int, int)> label)
  {
    labels = MakeLabels(16, 16, 16, label, 1.0, { shift, 0, 0 });
    const std::vector<std::array<double, 3>> nodes = { { 0, 0, 0 }, { 10, 0, 0 }, { 0, 10, 0 }, { 0, 0, 10 } };
    mesh.SetVTKMesh(MakeGrid(nodes, { { 0, 1, 2, 3 } }));
    // Three components for each of the four nodes.
    std::vector<float> displacement(12);
    for (unsigned int i = 0; i < 4; ++i)
    {
      const double * p = mesh.GetNodeCoordinates(i);
      const auto     u = Linear(p[0], p[1], p[2]);
      for (unsigned int k = 0; k < 3; ++k)
      {
        displacement[3 * i + k] = u[k];
      }
    }
    // Filled with 7 so that a voxel the rasterisation fails to overwrite stands out: outside the
    // element and on label 0 the result must be zero.
    field = MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(7.0f); });
    vexa::RasterizeDisplacement(&mesh, labels, displacement.data(), field, 2);
  }
  LabelImageType::Pointer        labels;
  DisplacementFieldType::Pointer field;
  vexa::LinearTetrahedralMesh    mesh;
};

TEST_P(Rasterization, BarycentricInsideWithTolerance)
{
  // The plane i + j + k = 10 lies at lambda_0 = -shift / 10 outside the face.
  const double shift = GetParam();
  // Label 0 cuts the slab x = 2 out of the middle of the element, so covered but unlabelled voxels
  // are tested too.
  Build(shift, [](int x, int, int) -> unsigned char { return x == 2 ? 0 : 1; });
  // A voxel with i + j + k = 10 sits at x + y + z = 10 + shift, so lambda_0 = 1 - (10 + shift) /
  // 10 = -shift / 10. It still counts as inside while that is not below -0.01.
  const bool                                               included = -shift / 10 >= -0.01;
  unsigned int                                             checked = 0;
  itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    // One index step changes lambda_0 by 0.1, ten times the tolerance, so a sum of 11 is outside
    // for every shift.
    const long   sum = i[0] + i[1] + i[2];
    if (i[0] == 2 || sum > 10 || (sum == 10 && !included))
    {
      ASSERT_EQ(it.Get().GetNorm(), 0.0f) << i; // label 0, or outside the element
      continue;
    }
    if (i[1] == 0 || i[2] == 0)
    {
      continue; // on a face of the element: rounding decides
    }
    // The expected value is taken at the physical point, which includes the shift, and not at the
    // index.
    const auto expected = Linear(double(i[0]) + shift, double(i[1]), double(i[2]));
    for (unsigned int k = 0; k < 3; ++k)
    {
      ASSERT_NEAR(it.Get()[k], expected[k], 1e-4) << i;
    }
    ++checked;
  }
  // Makes sure that the skips above leave enough interior voxels to compare.
  EXPECT_GT(checked, 30u);
}

// The three shifts put lambda_0 on the slanted plane at 0, -0.005 and -0.02: on the face, outside
// but within the tolerance, and beyond it.
INSTANTIATE_TEST_SUITE_P(ShiftAlongX, Rasterization, testing::Values(0.0, 0.05, 0.2));

TEST(RasterizationScheme, SharedFacesAndThreadCounts)
{
  // Two tetrahedra sharing the face (0,0,0), (8,0,0), (0,8,0) with a linear
  // nodal field: voxels on the shared face get the mean of two equal
  // interpolations. Then a meshed block, bit for bit over thread counts.
  LabelImageType::Pointer labels =
    MakeLabels(12, 12, 12, [](int, int, int) -> unsigned char { return 1; }, 1.0, { 0, 0, -4 });
  vexa::LinearTetrahedralMesh pair;
  // Nodes 3 and 4 lie above and below the plane z = 0 and the other three in it, so both elements
  // cover the voxels on the common face.
  pair.SetVTKMesh(
    MakeGrid({ { 0, 0, 0 }, { 8, 0, 0 }, { 0, 8, 0 }, { 1, 1, 6 }, { 1, 1, -6 } }, { { 0, 1, 2, 3 }, { 0, 1, 2, 4 } }));
  std::vector<float> linear(15);
  for (unsigned int i = 0; i < 5; ++i)
  {
    const double * p = pair.GetNodeCoordinates(i);
    // At z = 0 the first component reduces to 0.1 x, which is what the loop below expects.
    linear[3 * i + 0] = float(0.1 * p[0] + 0.2 * p[2]);
    linear[3 * i + 1] = float(-0.3 * p[1]);
    linear[3 * i + 2] = 1.0f;
  }
  DisplacementFieldType::Pointer field =
    MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
  vexa::RasterizeDisplacement(&pair, labels, linear.data(), field, 2);
  for (int x = 1; x < 6; ++x)
  {
    // x + y stays at 6 or less, well inside the edge x + y = 8 of the shared triangle, and x and y
    // start at 1, off the other two edges. Were the two contributions summed without dividing by
    // the weight, the values would come out doubled.
    for (int y = 1; y < 7 - x; ++y)
    {
      LabelImageType::IndexType i = { { x, y, 4 } }; // z = 0
      EXPECT_NEAR(field->GetPixel(i)[0], 0.1 * x, 1e-5);
      EXPECT_NEAR(field->GetPixel(i)[1], -0.3 * y, 1e-5);
      EXPECT_NEAR(field->GetPixel(i)[2], 1.0, 1e-5);
    }
  }

  LabelImageType::Pointer block = MakeBlockWithTumor(16, 1, 0.0);
  // One predicate is passed, so the distance map of all nonzero labels together is the first entry
  // of the result.
  FloatImageType::Pointer brain =
    vexa::DanielssonDistanceMap::SignedOfMasks(block, { [](unsigned char l) { return l != 0; } }, 2)[0];
  vexa::LinearTetrahedralMesh meshed;
  meshed.SetVTKMesh(vexa::BuildTetrahedralMesh(MakeLatticePoints(1, 14, 3)->GetPoints(), brain, true));
  const unsigned int n = meshed.GetNumberOfNodes();
  std::vector<float> displacement(3 * std::size_t(n));
  std::vector<float> concentration(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      // Values that jump from node to node, so that a mixed-up node or component changes the
      // result.
      displacement[3 * i + k] = std::sin(0.3f * static_cast<float>(i) + static_cast<float>(k));
    }
    // Lies in [0, 1] by construction, which the range check at the end relies on.
    concentration[i] = 0.5f + 0.5f * std::cos(0.7f * static_cast<float>(i));
  }
  DisplacementFieldType::Pointer reference =
    MakeField(block, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
  vexa::RasterizeDisplacement(&meshed, block, displacement.data(), reference, 2);
  FloatImageType::Pointer referenceConcentration =
    vexa::RasterizeConcentration(&meshed, block, concentration.data(), n, 0.0f, 2);
  const std::size_t voxels = block->GetLargestPossibleRegion().GetNumberOfPixels();
  for (unsigned int threads : { 3u, 8u })
  {
    SCOPED_TRACE(threads);
    DisplacementFieldType::Pointer again =
      MakeField(block, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
    vexa::RasterizeDisplacement(&meshed, block, displacement.data(), again, threads);
    // Twelve bytes per voxel, three floats. Float addition depends on its order, so equal bytes
    // mean that elements reach a shared voxel in an order that does not vary with the thread
    // count.
    EXPECT_EQ(std::memcmp(again->GetBufferPointer(), reference->GetBufferPointer(), voxels * 12), 0);
    FloatImageType::Pointer c = vexa::RasterizeConcentration(&meshed, block, concentration.data(), n, 0.0f, threads);
    EXPECT_EQ(std::memcmp(c->GetBufferPointer(), referenceConcentration->GetBufferPointer(), voxels * 4), 0);
  }
  // The concentration stays within the nodal range, up to the slight
  // extrapolation the -0.01 tolerance allows.
  float lowest = 1, highest = 0;
  for (std::size_t v = 0; v < voxels; ++v)
  {
    lowest = std::min(lowest, referenceConcentration->GetBufferPointer()[v]);
    highest = std::max(highest, referenceConcentration->GetBufferPointer()[v]);
  }
  EXPECT_GE(lowest, 0.0f);
  // With three barycentric coordinates at -0.01 the fourth is 1.03, so nodal values of 0 and 1 can
  // give at most about 1.03, just under this bound.
  EXPECT_LE(highest, 1.05f);
  // The node count passed in has to agree with the mesh; one too few must be refused.
  EXPECT_THROW(vexa::RasterizeConcentration(&meshed, block, concentration.data(), n - 1, 0.0f, 2), std::runtime_error);
}

// Every voxel against every element in element order, as the rasterisation
// defines it, with none of its box and row shortcuts: the fast paths must
// give the same bits, on jittered cells with shared faces, slivers, a flat
// cell and cells reaching out of the grid, on scaled, shifted and rotated
// grids.
struct BruteForce
{
  // Plain sums, not yet divided: K interleaved floats per voxel in `values` and one in `weights`,
  // with x running fastest.
  std::vector<float> values, weights;
};

// K is the number of components per node, 3 for displacements and 1 for concentrations. Elements
// are visited in mesh order and the sums are left undivided; the calling test normalises them,
// because the two quantities are finished differently.
BruteForce
RasterizeByBruteForce(const vexa::LinearTetrahedralMesh & mesh,
                      const LabelImageType *              labels,
                      const float *                       nodal,
                      unsigned int                        K)
{
  const auto   size = labels->GetLargestPossibleRegion().GetSize();
  const long   sx = long(size[0]), sy = long(size[1]), sz = long(size[2]);
  BruteForce   result;
  const size_t voxels = size_t(sx) * sy * sz;
  result.values.assign(K * voxels, 0.0f);
  result.weights.assign(voxels, 0.0f);
  const bool aligned = labels->GetDirection() == LabelImageType::DirectionType(labels->GetDirection()).GetIdentity();
  for (unsigned int e = 0; e < mesh.GetNumberOfElements(); ++e)
  {
    if (!mesh.IsTetrahedron(e))
    {
      continue;
    }
    // Starting from the far ends keeps low at or below the last index and high at or above 0, even
    // for a cell entirely off the grid.
    long                 low[3] = { sx - 1, sy - 1, sz - 1 }, high[3] = { 0, 0, 0 };
    const unsigned int * ids = mesh.GetElementNodeIds(e);
    for (unsigned int a = 0; a < 4; ++a)
    {
      const double *                  x = mesh.GetNodeCoordinates(ids[a]);
      itk::Point<double, 3>           p;
      itk::ContinuousIndex<double, 3> c;
      p[0] = x[0];
      p[1] = x[1];
      p[2] = x[2];
      labels->TransformPhysicalPointToContinuousIndex(p, c);
      for (unsigned int k = 0; k < 3; ++k)
      {
        // Rounds to the nearest index with halves going up. floor is needed for nodes off the
        // lower side: -0.7 gives floor(-0.2) = -1, where a plain cast would give 0.
        low[k] = std::min(low[k], long(std::floor(c[k] + 0.5)));
        high[k] = std::max(high[k], long(std::floor(c[k] + 0.5)));
      }
    }
    const long limit[3] = { sx - 1, sy - 1, sz - 1 };
    for (unsigned int k = 0; k < 3; ++k)
    {
      // Widens the box by the margin and then clamps it to the grid, so the loops below never
      // leave the buffer. A cell beyond the grid is left with a strip at the border, whose voxels
      // the barycentric test then has to turn away.
      low[k] = std::min(std::max(low[k] - vexa::rasterization::ElementBoxMargin, 0L), limit[k]);
      high[k] = std::min(std::max(high[k] + vexa::rasterization::ElementBoxMargin, 0L), limit[k]);
    }
    // Four rows of four floats: row j holds the x, y and z factors and the constant of lambda_j.
    const float * A = mesh.GetElementMatrixData(e);
    for (long z = low[2]; z <= high[2]; ++z)
      for (long y = low[1]; y <= high[1]; ++y)
        for (long x = low[0]; x <= high[0]; ++x)
        {
          // Linear buffer position with x fastest. On a 20 x 17 x 12 grid, voxel (1, 2, 3) is at 1
          // + 20 * (2 + 17 * 3) = 1061.
          const size_t voxel = size_t(x) + size_t(sx) * (size_t(y) + size_t(sy) * z);
          if (labels->GetBufferPointer()[voxel] == 0)
          {
            continue;
          }
          itk::Point<double, 3> p;
          labels->TransformIndexToPhysicalPoint({ { x, y, z } }, p);
          if (aligned)
          {
            // An axis-aligned grid places each coordinate by its own index.
            for (unsigned int k = 0; k < 3; ++k)
            {
              LabelImageType::IndexType along = { { 0, 0, 0 } };
              along[k] = k == 0 ? x : (k == 1 ? y : z);
              itk::Point<double, 3> q;
              labels->TransformIndexToPhysicalPoint(along, q);
              p[k] = q[k];
            }
          }
          // The point is rounded to float before the matrix is applied. Evaluating in double would
          // change the last bits and, near a face, the inside decision as well.
          const float px = float(p[0]), py = float(p[1]), pz = float(p[2]);
          float       lambda[4];
          float       smallest = 1.0f;
          for (unsigned int j = 0; j < 4; ++j)
          {
            // The order of these float additions is part of the result, as regrouping them can
            // change the rounding; the same holds for the sums below.
            lambda[j] = A[4 * j + 0] * px + A[4 * j + 1] * py + A[4 * j + 2] * pz + A[4 * j + 3];
            smallest = j == 0 ? lambda[0] : std::min(smallest, lambda[j]);
          }
          // A slightly negative coordinate is accepted, so a voxel centre on a face is not lost to
          // rounding by both neighbours. It may then be counted by both, which the weight evens
          // out.
          if (smallest < -vexa::rasterization::ElementToleranceFloat)
          {
            continue;
          }
          for (unsigned int k = 0; k < K; ++k)
          {
            result.values[K * voxel + k] += lambda[0] * nodal[K * ids[0] + k] + lambda[1] * nodal[K * ids[1] + k] +
                                            lambda[2] * nodal[K * ids[2] + k] + lambda[3] * nodal[K * ids[3] + k];
          }
          // Each element adds about 1, not exactly 1 because of rounding. A voxel on a face shared
          // by two cells ends near 2, and dividing by it gives their mean.
          result.weights[voxel] += lambda[0] + lambda[1] + lambda[2] + lambda[3];
        }
  }
  return result;
}

TEST(RasterizationScheme, MatchesTheBruteForceSumsBitForBit)
{
  // Nodes of a 5 x 5 x 5 lattice of step 3 around (2, 2, 2), jittered by up
  // to 0.9, each cube cut into six cells along its diagonal.
  std::vector<std::array<double, 3>> nodes;
  std::uint32_t                      state = 2024u;
  // A fixed integer recurrence in place of a random library, so the mesh is the same on every run.
  // The quotient runs from 0 to 1, which makes the offset run from -0.9 to 0.9; lattice neighbours
  // thus stay at least 3 - 1.8 = 1.2 apart along their axis.
  auto                               jitter = [&state]
  {
    state = state * 1664525u + 1013904223u;
    return (double((state >> 8) % 1000) / 999.0 - 0.5) * 1.8;
  };
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
      {
        // A braced list is evaluated from left to right, so the three draws go to x, y and z in a
        // fixed order.
        nodes.push_back({ 2.0 + 3.0 * x + jitter(), 2.0 + 3.0 * y + jitter(), 2.0 + 3.0 * z + jitter() });
      }
  // Has to match the order of the loops that pushed the nodes, x fastest: node (1, 1, 1) is 1 + 5
  // * (1 + 5) = 31.
  auto                                  node = [](int x, int y, int z) { return vtkIdType(x + 5 * (y + 5 * z)); };
  std::vector<std::array<vtkIdType, 4>> cells;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
      {
        const vtkIdType c0 = node(x, y, z), c7 = node(x + 1, y + 1, z + 1);
        // The six corners off the diagonal, ordered so that consecutive ones share a cube edge.
        // Each cell joins one such edge to the diagonal from c0 to c7, and the modulo closes the
        // ring for the sixth.
        const vtkIdType ring[6] = { node(x + 1, y, z),     node(x + 1, y + 1, z), node(x, y + 1, z),
                                    node(x, y + 1, z + 1), node(x, y, z + 1),     node(x + 1, y, z + 1) };
        for (int t = 0; t < 6; ++t)
        {
          cells.push_back({ c0, ring[t], ring[(t + 1) % 6], c7 });
        }
      }
  // A sliver, a flat cell, and a cell reaching beyond the grid.
  const vtkIdType extra = vtkIdType(nodes.size());
  nodes.push_back({ 3.0, 3.0, 3.0 });
  nodes.push_back({ 9.0, 3.1, 3.0 });
  nodes.push_back({ 6.0, 9.0, 3.05 });
  // This node and the next are apexes over the triangle of the three before. Its plane passes (6,
  // 5) at z of about 3.016, so the apexes at 3.02 and 3.0 lie about 0.004 above and 0.016 below
  // it.
  nodes.push_back({ 6.0, 5.0, 3.02 });
  nodes.push_back({ 6.0, 5.0, 3.0 });
  nodes.push_back({ -4.0, 8.0, 8.0 });
  nodes.push_back({ 8.0, -5.0, 30.0 });
  cells.push_back({ extra, extra + 1, extra + 2, extra + 3 });
  cells.push_back({ extra, extra + 1, extra + 2, extra + 4 });
  cells.push_back({ node(1, 1, 1), extra + 5, extra + 6, node(3, 2, 1) });
  vexa::LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(MakeGrid(nodes, cells));
  const unsigned int n = mesh.GetNumberOfNodes();
  std::vector<float> displacement(3 * size_t(n)), concentration(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      displacement[3 * i + k] = std::sin(0.37f * float(i) + float(k));
    }
    // Runs between -1 and 1, so negative interpolated values occur and the clamp to zero is
    // exercised.
    concentration[i] = std::cos(0.61f * float(i));
  }

  struct Case
  {
    const char *          name;
    std::array<double, 3> spacing, origin;
    double                rotation; // about z, in radians
  };
  const Case cases[] = {
    { "unit grid", { 1, 1, 1 }, { 0, 0, 0 }, 0.0 },
    { "anisotropic and shifted", { 0.7, 1.3, 2.0 }, { -3.2, 1.5, 0.25 }, 0.0 },
    { "rotated", { 0.9, 1.1, 1.0 }, { 1.0, -2.0, 0.5 }, 0.5 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // A row of 20 voxels has two or three unlabelled ones, so any shortcut along a row has to cope
    // with gaps.
    LabelImageType::Pointer labels =
      MakeLabels(20, 17, 12, [](int x, int y, int z) -> unsigned char { return (x + 2 * y + z) % 7 == 0 ? 0 : 1; });
    LabelImageType::SpacingType spacing;
    LabelImageType::PointType   origin;
    for (unsigned int k = 0; k < 3; ++k)
    {
      spacing[k] = c.spacing[k];
      origin[k] = c.origin[k];
    }
    labels->SetSpacing(spacing);
    labels->SetOrigin(origin);
    LabelImageType::DirectionType direction;
    direction.SetIdentity();
    // With rotation 0 the matrix equals the identity, as -0.0 compares equal to 0.0, so the first
    // two cases take the axis-aligned branch of the reference and the third the general one.
    direction(0, 0) = std::cos(c.rotation);
    direction(0, 1) = -std::sin(c.rotation);
    direction(1, 0) = std::sin(c.rotation);
    direction(1, 1) = std::cos(c.rotation);
    labels->SetDirection(direction);
    const size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();

    const BruteForce   vector = RasterizeByBruteForce(mesh, labels, displacement.data(), 3);
    const BruteForce   scalar = RasterizeByBruteForce(mesh, labels, concentration.data(), 1);
    std::vector<float> expectedField(vector.values), expectedConcentration(scalar.values);
    size_t             reached = 0;
    for (size_t v = 0; v < voxels; ++v)
    {
      // Below the floor the sum stays undivided; a voxel that no element reached keeps its zero.
      if (labels->GetBufferPointer()[v] != 0 && vector.weights[v] >= vexa::rasterization::DisplacementWeightFloor)
      {
        ++reached;
        for (unsigned int k = 0; k < 3; ++k)
        {
          expectedField[3 * v + k] /= vector.weights[v];
        }
      }
      if (scalar.weights[v] >= vexa::rasterization::ConcentrationWeightFloor)
      {
        // Concentrations are clamped at zero after the division, whereas displacements keep their
        // sign.
        expectedConcentration[v] = std::max(expectedConcentration[v] / scalar.weights[v], 0.0f);
      }
    }
    // At least an eighth of the 4080 voxels, more than 510, must be covered, so the comparison
    // cannot pass on almost empty images.
    ASSERT_GT(reached, voxels / 8);
    for (unsigned int threads : { 1u, 3u })
    {
      SCOPED_TRACE(threads);
      DisplacementFieldType::Pointer field =
        MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(5.0f); });
      vexa::RasterizeDisplacement(&mesh, labels, displacement.data(), field, threads);
      EXPECT_EQ(0, std::memcmp(field->GetBufferPointer(), expectedField.data(), 12 * voxels));
      FloatImageType::Pointer image =
        vexa::RasterizeConcentration(&mesh, labels, concentration.data(), n, 0.0f, threads);
      EXPECT_EQ(0, std::memcmp(image->GetBufferPointer(), expectedConcentration.data(), 4 * voxels));
    }
  }
}

} // namespace
