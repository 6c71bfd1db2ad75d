/*
 * Checks the geometric steps of the mass-effect mesh code on small synthetic label images. The
 * domain tests follow one path: labels give signed distance maps for brain and tumour, these and a
 * lattice of initial points go into the domain grid, and the grid is wrapped in a
 * LinearTetrahedralMesh whose nodes are then inspected or classified. Expected values come either
 * from plain geometry or from a second way to the same result, such as one worker against several,
 * or a contour over the whole grid against one over the tumour's box. Those second comparisons are
 * exact, so the order of points and faces counts too.
 */
#include "MassEffectFixtures.h"

#include "common/DanielssonDistanceMap.h"
#include "fem/MeshGeneration.h"

#include <gtest/gtest.h>

#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <tuple>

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
  // The map comes back as a bare pointer that this test does not own, so generator has to stay in
  // scope for as long as brain is read.
  const FloatImageType *      brain = generator.GetBrainDistanceMap();
  vexa::LinearTetrahedralMesh domain;
  domain.SetVTKMesh(vexa::BuildTetrahedralMesh(MakeLatticePoints(2, 21, 3)->GetPoints(), brain, true));
  const unsigned int n = domain.GetNumberOfNodes();
  std::vector<int>   types(n, Generator::FreeNode);
  // Fixed nodes are spread over the whole lattice, so some lie deep in the brain, where the
  // displacement alone would move them. Those can stay only because of their type.
  for (unsigned int i = 0; i < n; i += 5)
  {
    types[i] = Generator::FixedNode;
  }
  DisplacementFieldType::Pointer inverse = MakeField(labels,
                                                     [](const itk::Point<double, 3> &)
                                                     {
                                                       // The constructor fills all three components with
                                                       // zero, so only x is left to set.
                                                       itk::Vector<float, 3> v(0.0f);
                                                       v[0] = 1.5f;
                                                       return v;
                                                     });

  // The same accumulated field twice, the second time from the mesh rebuilt
  // on the first moves: it must not add to them.
  vexa::LinearTetrahedralMesh current;
  // On the first step both meshes hold the same grid and a node's healthy and current places
  // agree. On the second they differ by 1.5 in x for each moved node. A node healthy at x = 5 must
  // then be at 6.5 again; adding the field to its current place would give 8.
  current.SetVTKMesh(domain.GetVTKMesh());
  for (int step = 0; step < 2; ++step)
  {
    SCOPED_TRACE(step);
    vnl_matrix<float>                positions;
    // Types, domain, current and the returned points are all matched by node index, so the result
    // must hold one point per node of domain, in the same order.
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
      // The lattice coordinates are 2, 5, ..., 20. A node at x = 20 would land at 21.5 and so
      // leaves, while one at x = 17 lands at 18.5. The margins of 0.06 and 0.2 absorb the small
      // shifts the mesh builder gives its points.
      const bool leaves = onSurface || X[0] + 1.5 > 21.2;
      const bool deep = X[0] > 1.9 && X[1] > 2.2 && X[2] > 2.2 && X[1] < 20.8 && X[2] < 20.8 && X[0] + 1.5 < 20.8;
      // Each node must fall clearly into one group. One that landed between 20.8 and 21.2 would be
      // decided by rounding in the interpolated distance, and the test could not say what to
      // expect.
      ASSERT_TRUE(leaves || deep);
      double p[3];
      points->GetPoint(i, p);
      if (types[i] == Generator::FixedNode || leaves)
      {
        ++stayed;
        for (unsigned int k = 0; k < 3; ++k)
        {
          // A held node keeps its place in the current mesh, not its healthy one. The tolerance is
          // relative: rounding to single precision costs at most about 6e-8 of a value, so 1e-7
          // allows for that and little else.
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
        // The matrix must carry the very coordinates that went into the points, so this comparison
        // has no tolerance.
        EXPECT_EQ(positions(i, k), static_cast<float>(p[k]));
      }
    }
    // Guards against a run in which one branch is hardly tested. Of 7 x 7 x 7 = 343 lattice nodes,
    // 6 x 6 x 6 = 216 lie deep, and about four fifths of those are free, so roughly 170 move and
    // as many stay.
    EXPECT_GT(moved, n / 4);
    EXPECT_GT(stayed, n / 4);
    // The next step compares by index again, so the rebuilt mesh has to keep its nodes in the
    // order of these points.
    current.SetVTKMesh(vexa::BuildTetrahedralMesh(points, brain, true));
  }
}

// Two tetrahedra that share the face {1, 2, 3}.
std::unique_ptr<vexa::LinearTetrahedralMesh>
MakeTwoTetrahedra()
{
  auto mesh = std::make_unique<vexa::LinearTetrahedralMesh>();
  // SetVTKMesh may exchange the first and last node of a cell to give it the orientation it wants.
  // Here the first cell is stored as 3, 1, 2, 0 and the second stays 4, 1, 2, 3, so a position
  // within a cell is not the position written here.
  mesh->SetVTKMesh(
    MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 1, 1, 1 } }, { { 0, 1, 2, 3 }, { 4, 1, 2, 3 } }));
  return mesh;
}

// A face counts as boundary when exactly one included element has it. With both elements in, {1,
// 2, 3} occurs twice and drops out, which leaves 4 + 4 - 2 = 6 faces. With the second alone it has
// no included neighbour and appears. Comparing whole vectors also pins the order: nodes ascending
// within a face, and faces ascending by their nodes.
TEST(BoundaryFaces, UnsharedFacesOfTheIncludedElementsInNodeOrder)
{
  using Face = std::tuple<std::array<unsigned int, 3>, unsigned int, unsigned int>; // nodes, element, the node left out
  const struct
  {
    const char *                      name;
    // Decides by element index whether an element takes part.
    std::function<bool(unsigned int)> include;
    std::vector<Face>                 expected;
  } cases[] = {
    { "both",
      [](unsigned int) { return true; },
      { Face{ { 0, 1, 2 }, 0, 3 },
        Face{ { 0, 1, 3 }, 0, 2 },
        Face{ { 0, 2, 3 }, 0, 1 },
        Face{ { 1, 2, 4 }, 1, 3 },
        Face{ { 1, 3, 4 }, 1, 2 },
        Face{ { 2, 3, 4 }, 1, 1 } } },
    { "second only",
      [](unsigned int e) { return e == 1; },
      { Face{ { 1, 2, 3 }, 1, 4 }, Face{ { 1, 2, 4 }, 1, 3 }, Face{ { 1, 3, 4 }, 1, 2 }, Face{ { 2, 3, 4 }, 1, 1 } } },
    { "none", [](unsigned int) { return false; }, {} },
  };
  const std::unique_ptr<vexa::LinearTetrahedralMesh> mesh(MakeTwoTetrahedra());
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<Face> faces;
    for (const auto & f : vexa::MassEffectMesh::FindBoundaryFaces(*mesh, c.include))
    {
      // The opposite member is a position from 0 to 3 within the element, not a node id, so it is
      // looked up in the stored node order. For face {0, 1, 2} of element 0, stored as 3, 1, 2, 0,
      // position 0 gives node 3.
      faces.emplace_back(f.nodes, f.element, mesh->GetElementNodeIds(f.element)[f.opposite]);
    }
    EXPECT_EQ(faces, c.expected);
  }
}

TEST(DomainMeshPoints, PointsWithinTheMergeToleranceBecomeOneNode)
{
  LabelImageType::Pointer labels = MakeLabels(8, 8, 8, [](int, int, int) -> unsigned char { return 1; });
  // With no initial points the first insertion gets index 0, which the expected values below rely
  // on.
  const auto              initial = MakeGrid({}, {});
  vexa::DomainMeshInputs  inputs;
  inputs.labels = labels;
  inputs.initialMesh = initial;
  inputs.mergeTolerance = 0.5f;
  vexa::DomainMeshPoints points(inputs);
  const double           first[3] = { 3, 3, 3 };
  const double           near[3] = { 3.3, 3, 3.2 };
  const double           apart[3] = { 3.6, 3, 3 };
  // Insert returns the index of the node that stands for the point, be it a new one or one found
  // within the tolerance.
  EXPECT_EQ(points.Insert(first), 0);
  // The offset (0.3, 0, 0.2) is 0.36 long, below 0.5, so the point is absorbed by the first.
  EXPECT_EQ(points.Insert(near), 0);
  // This point is 0.6 from the first and so is new, although it is only 0.36 from the one just
  // merged. A merged point leaves nothing behind that later points could merge with.
  EXPECT_EQ(points.Insert(apart), 1);
  itk::Point<double, 3> p;
  p[0] = 3.1;
  p[1] = 2.9;
  p[2] = 3.0;
  // The overload for ITK points must share the same store: 0.14 from the first node gives index 0
  // again.
  EXPECT_EQ(points.Insert(p), 0);
}

TEST(DomainMesh, InitialPointsOutsideTheTumourAndPointsOnItsBoundary)
{
  // A tumour of radius 4 in a 20^3 block; a 3 mm lattice of initial points.
  LabelImageType::Pointer                    labels = MakeBlockWithTumor(20, 2, 4.0);
  const auto                                 initial = MakeLatticePoints(2, 17, 3);
  // The maps come back in the order of the masks: first the brain, meaning whatever is not
  // outside, then the tumour.
  const std::vector<FloatImageType::Pointer> maps =
    vexa::DanielssonDistanceMap::SignedOfMasks(labels,
                                               { [](unsigned char l) { return l != Generator::OutsideLabel; },
                                                 [](unsigned char l) { return l == Generator::TumorLabel; } },
                                               2);
  // Only borrowed: the vector of maps keeps the image alive, so it must outlive this pointer.
  const FloatImageType * tumorDistance = maps[1];
  vexa::DomainMeshInputs inputs;
  inputs.labels = labels;
  inputs.initialMesh = initial;
  inputs.brainDistance = maps[0];
  // The middle of voxel indices 0 to 19, where the tumour sphere is centred.
  const double c = 9.5;
  auto         radius = [&](const double * x)
  { return std::sqrt((x[0] - c) * (x[0] - c) + (x[1] - c) * (x[1] - c) + (x[2] - c) * (x[2] - c)); };

  // Without a tumour every initial point is a node; with one, the initial
  // points inside it are left out and the boundary voxels and the surface
  // take their place.
  for (bool hasTumor : { false, true })
  {
    SCOPED_TRACE(hasTumor);
    FloatImageType::Pointer distance = FloatImageType::New();
    if (hasTumor)
    {
      // The cast lets the same non-const pointer hold either map. The image is shared, not copied,
      // so a write through it would also change the map used for the checks.
      distance = const_cast<FloatImageType *>(tumorDistance);
    }
    else
    {
      // CopyInformation takes over the geometry but provides no pixels. The regions must be set
      // before Allocate, which sizes the buffer from them, and only then can the buffer be filled.
      distance->CopyInformation(tumorDistance);
      distance->SetRegions(tumorDistance->GetLargestPossibleRegion());
      distance->Allocate();
      distance->FillBuffer(vexa::masseffect::NoTumorDistance);
    }
    vexa::LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(vexa::MassEffectMesh::BuildDomainGrid(inputs, distance, hasTumor));
    ASSERT_GT(mesh.GetNumberOfElements(), 0u);
    std::vector<std::array<double, 3>> inside;
    for (vtkIdType i = 0; i < initial->GetNumberOfPoints(); ++i)
    {
      double x[3];
      initial->GetPoint(i, x);
      // Lattice coordinates 8 and 11 are 1.5 from the centre, so their 8 combinations lie at
      // radius 2.6 and are inside. The next coordinate, 5, is already 4.5 away.
      if (radius(x) < 4.0)
      {
        inside.push_back({ x[0], x[1], x[2] });
      }
    }
    ASSERT_FALSE(inside.empty());
    unsigned int nearTumor = 0, onInitialInside = 0;
    for (unsigned int i = 0; i < mesh.GetNumberOfNodes(); ++i)
    {
      const double * x = mesh.GetNodeCoordinates(i);
      for (const auto & y : inside)
      {
        // The mesh builder moves a point by less than 0.05 along each axis.
        onInitialInside += std::fabs(x[0] - y[0]) < 0.1 && std::fabs(x[1] - y[1]) < 0.1 && std::fabs(x[2] - y[2]) < 0.1;
      }
      const double r = radius(x);
      // Counts nodes within 1 mm on either side of the tumour's radius of 4.
      nearTumor += r > 3.0 && r < 5.0;
    }
    if (hasTumor)
    {
      EXPECT_EQ(onInitialInside, 0u);
      // The boundary has to be sampled far more finely than the lattice would do it: with 8 inside
      // points, more than 32 nodes near the surface are required.
      EXPECT_GT(nearTumor, 4 * inside.size());
    }
    else
    {
      // Lattice points are 3 mm apart, so a node can match at most one of them, and equal counts
      // mean that none is lost.
      EXPECT_EQ(onInitialInside, inside.size());
      EXPECT_EQ(mesh.GetNumberOfNodes(), vtkIdType(initial->GetNumberOfPoints()));
    }
  }
}

// The classes come from spline values read on the workers; the sequential
// rules that use them must see the same values whatever the split.
TEST(NodeClasses, SameOnAnyNumberOfWorkers)
{
  LabelImageType::Pointer labels = MakeBlockWithTumor(20, 2, 4.0);
  labels->SetPixel({ { 9, 3, 9 } }, Generator::FluidLabel);
  const std::vector<FloatImageType::Pointer> maps =
    vexa::DanielssonDistanceMap::SignedOfMasks(labels,
                                               { [](unsigned char l) { return l != Generator::OutsideLabel; },
                                                 [](unsigned char l) { return l == Generator::TumorLabel; } },
                                               2);
  // The lattice starts at 0 while the brain starts at 2, so that nodes outside the brain occur as
  // well.
  const auto             initial = MakeLatticePoints(0, 19, 2);
  vexa::DomainMeshInputs inputs;
  inputs.labels = labels;
  inputs.initialMesh = initial;
  inputs.brainDistance = maps[0];
  vexa::LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(vexa::MassEffectMesh::BuildDomainGrid(inputs, maps[1], true));
  const auto centres = vexa::MassEffectMesh::ComputeTumorCenters(labels);

  const vexa::MassEffectMesh::NodeClasses one = ClassifyNodesOf(mesh, labels, centres, 1);
  // Without faces the face comparison below would pass having compared nothing.
  ASSERT_GT(one.tumorFaces.GetSize(), 0u);
  for (int type = 0; type < 4; ++type)
  {
    // The four types are 0 for free, 1 for the brain surface, 2 for outside and 3 for the tumour
    // boundary. Each must occur, or equality would say nothing about the rule behind it.
    EXPECT_NE(std::count(one.types.begin(), one.types.end(), type), 0) << type;
  }
  for (unsigned int threads : { 2u, 3u, 8u })
  {
    SCOPED_TRACE(threads);
    const vexa::MassEffectMesh::NodeClasses many = ClassifyNodesOf(mesh, labels, centres, threads);
    EXPECT_EQ(many.types, one.types);
    // The sizes must agree before the loop, since indexing past the end of a DynArray throws.
    ASSERT_EQ(many.labels.GetSize(), one.labels.GetSize());
    for (unsigned int i = 0; i < one.labels.GetSize(); ++i)
    {
      EXPECT_EQ(many.labels[i], one.labels[i]) << i;
    }
    ASSERT_EQ(many.tumorFaces.GetSize(), one.tumorFaces.GetSize());
    for (unsigned int f = 0; f < one.tumorFaces.GetSize(); ++f)
    {
      const auto & a = many.tumorFaces[f];
      const auto & b = one.tumorFaces[f];
      // Compares the corners in their stored order, so a face that came out with the opposite
      // orientation would fail.
      EXPECT_EQ(std::make_tuple(a.a, a.b, a.c), std::make_tuple(b.a, b.b, b.c)) << f;
    }
  }
}

// The surface is contoured over the tumour's box only; it must give the
// points of the contour over the whole grid, bit for bit and in their order.
TEST(TumorSurface, SameAsTheContourOverTheWholeGrid)
{
  using Label = std::function<unsigned char(int, int, int)>;
  const auto ball = [](double cx, double cy, double cz, double r) -> Label
  {
    // Centre and radius are captured by value because the returned function is used long after
    // this call has ended.
    return [=](int x, int y, int z) -> unsigned char
    { return (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r ? 5 : 1; };
  };
  // The cases place the tumour's box clear of the grid's sides, against three of them, around two
  // separate pieces, at a single voxel and in a grid one slice thick. Where the box meets a side
  // there are no further voxels to widen it with, and the contour must still agree.
  const struct
  {
    const char *                name;
    std::array<unsigned int, 3> size;
    Label                       label;
    std::array<double, 3>       spacing;
    std::array<double, 3>       origin;
    bool                        rotated;
  } cases[] = {
    { "off-centre ball", { 16, 14, 12 }, ball(9.3, 5.1, 6.2, 3.2), { 1, 1, 1 }, { 0, 0, 0 }, false },
    { "touching three sides, anisotropic, shifted",
      { 12, 10, 9 },
      ball(0.5, 8.6, 8.2, 3.1),
      { 0.7, 1.3, 2.1 },
      { -41.25, 7.5, 103.125 },
      false },
    { "two pieces, rotated",
      { 18, 12, 10 },
      [](int x, int y, int z) -> unsigned char
      { return (x >= 2 && x <= 4 && y >= 3 && y <= 7 && z >= 2 && z <= 5) || (x == 14 && y == 9 && z == 7) ? 5 : 2; },
      { 1.1, 0.9, 1.0 },
      { 12.5, -3.0, 0.25 },
      true },
    { "one voxel",
      { 9, 9, 9 },
      [](int x, int y, int z) -> unsigned char { return x == 4 && y == 5 && z == 3 ? 5 : 1; },
      { 1, 1, 1 },
      { 0, 0, 0 },
      false },
    { "one slice thick", { 14, 12, 1 }, ball(6.0, 5.0, 0.0, 3.5), { 1, 1, 1 }, { 2, 3, 4 }, false },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    LabelImageType::Pointer     labels = MakeLabels(c.size[0], c.size[1], c.size[2], c.label);
    LabelImageType::SpacingType spacing;
    LabelImageType::PointType   origin;
    for (unsigned int k = 0; k < 3; ++k)
    {
      spacing[k] = c.spacing[k];
      origin[k] = c.origin[k];
    }
    // The labels were set by index, so the geometry moves the voxels in space without changing
    // which of them are tumour.
    labels->SetSpacing(spacing);
    labels->SetOrigin(origin);
    if (c.rotated)
    {
      LabelImageType::DirectionType direction;
      // A quarter turn about z: index x runs along -y and index y along +x.
      direction.Fill(0.0);
      direction(0, 1) = 1.0;
      direction(1, 0) = -1.0;
      direction(2, 2) = 1.0;
      labels->SetDirection(direction);
    }
    const std::vector<double> cropped = vexa::MassEffectMesh::ComputeTumorSurfacePoints(labels);
    const std::vector<double> whole =
      vexa::MassEffectMesh::ComputeIsoSurfacePoints(vexa::MassEffectMesh::MakeTumorMask(labels));
    // Two empty results would also be equal, so the reference must have points.
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(cropped, whole);
  }
  // Without tumour voxels there is no surface.
  EXPECT_TRUE(vexa::MassEffectMesh::ComputeTumorSurfacePoints(
                MakeLabels(6, 6, 6, [](int, int, int) -> unsigned char { return 1; }))
                .empty());
}

// The centres are worked out over the tumour's box: they must stay the means
// of the pieces' voxel positions in the grid, the largest piece first.
TEST(TumorCentres, MeansOfThePiecesLargestFirstWhereverTheyLie)
{
  const struct
  {
    const char *          name;
    std::array<double, 3> origin;
    bool                  rotated;
  } cases[] = { { "plain grid", { 0, 0, 0 }, false }, { "shifted, rotated", { -20.5, 3.25, 7 }, true } };
  // A 3 x 2 x 2 piece at the low corner and a 2-voxel piece at the high one.
  using Piece = std::function<bool(int, int, int)>;
  // Listed largest first, 12 voxels before 2, because centre k is compared with piece k.
  const std::vector<Piece> pieces = { [](int x, int y, int z) { return x <= 2 && y <= 1 && z <= 1; },
                                      [](int x, int y, int z) { return x == 11 && y == 8 && z >= 5; } };
  const auto               label = [&](int x, int y, int z) -> unsigned char
  { return pieces[0](x, y, z) || pieces[1](x, y, z) ? Generator::TumorLabel : 1; };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    LabelImageType::Pointer labels = MakeLabels(12, 9, 7, label, 1.5, c.origin);
    if (c.rotated)
    {
      // Index x runs along +y, index y along -z and index z along +x. No axis maps to itself, so
      // mixing up index and physical axes would show.
      LabelImageType::DirectionType direction;
      direction.Fill(0.0);
      direction(0, 2) = 1.0;
      direction(1, 0) = 1.0;
      direction(2, 1) = -1.0;
      labels->SetDirection(direction);
    }
    const auto centres = vexa::MassEffectMesh::ComputeTumorCenters(labels);
    ASSERT_EQ(centres.GetSize(), pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k)
    {
      double mean[3] = { 0, 0, 0 };
      double count = 0;
      for (long z = 0; z < 7; ++z)
      {
        for (long y = 0; y < 9; ++y)
        {
          for (long x = 0; x < 12; ++x)
          {
            if (!pieces[k](int(x), int(y), int(z)))
            {
              continue;
            }
            itk::Point<double, 3> p;
            // Applies origin, spacing and direction, so one reference serves both cases. The mean
            // indices are (1, 0.5, 0.5) and (11, 8, 5.5).
            labels->TransformIndexToPhysicalPoint(LabelImageType::IndexType{ { x, y, z } }, p);
            for (unsigned int a = 0; a < 3; ++a)
            {
              mean[a] += p[a];
            }
            count += 1;
          }
        }
      }
      for (double & m : mean)
      {
        m /= count;
      }
      for (unsigned int a = 0; a < 3; ++a)
      {
        EXPECT_NEAR(centres[static_cast<unsigned int>(k)][a], mean[a], 1e-4) << k << " " << a;
      }
    }
  }
  // Without tumour voxels the result is an empty list, not an error.
  EXPECT_EQ(
    vexa::MassEffectMesh::ComputeTumorCenters(MakeLabels(5, 5, 5, [](int, int, int) -> unsigned char { return 1; }))
      .GetSize(),
    0u);
}

} // namespace
