/*
 * Checks the field operations of the mass effect generator on small synthetic grids, against ITK's
 * own filters where these exist and against closed-form fields elsewhere. Distance maps and
 * inverted fields must match ITK byte for byte. Composition, rasterization and the mesh update are
 * held to values worked out by hand, and rasterization must also give the same bytes for several
 * thread counts. Tests that need a mesh follow one order: label image, grid, nodal values sized to
 * the node count, then the operation itself.
 */
#include "MassEffectFixtures.h"

#include "fem/MeshGeneration.h"

#include <gtest/gtest.h>

#include <itkIterativeInverseDisplacementFieldImageFilter.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>

#include <cmath>
#include <cstring>

namespace
{

using namespace vexa_test;
using Generator = TestGenerator;

// One call computes a map per selector, and maps[m] belongs to select[m], so the loop can rebuild
// each mask alone and run the ITK filter on it. The selector for label 7 matches no voxel, which
// covers the empty mask.
TEST(DistanceMaps, IdenticalToSignedDanielssonFilter)
{
  // A brain-like blob with a hole and a small second object.
  LabelImageType::Pointer labels =
    MakeLabels(17,
               13,
               11,
               [](int x, int y, int z) -> unsigned char
               {
                 // An ellipsoid with half-axes of 6, 5 and 4 voxels around (8, 6, 5). It stays
                 // clear of the grid's border layer except where an axis just reaches it, and its
                 // core below 0.1 has a label of its own.
                 const double r2 = (x - 8) * (x - 8) / 36.0 + (y - 6) * (y - 6) / 25.0 + (z - 5) * (z - 5) / 16.0;
                 // This has to come before the r2 test: the voxel lies outside the ellipsoid, its
                 // x term alone being 49 / 36, and would otherwise get label 0.
                 if (x == 15 && y == 1 && z == 1)
                 {
                   return 5;
                 }
                 if (r2 > 1)
                 {
                   return 0;
                 }
                 return r2 < 0.1 ? 3 : 1;
               });
  // Three different spacings make a mix-up of axes, or a distance counted in voxels, change the
  // result.
  labels->SetSpacing(itk::Vector<double, 3>(std::array<double, 3>{ 1.0, 1.5, 2.0 }.data()));
  const std::vector<std::function<bool(unsigned char)>> select = { [](unsigned char l) { return l != 0; },
                                                                   [](unsigned char l) { return l == 3; },
                                                                   [](unsigned char l) { return l == 5; },
                                                                   [](unsigned char l) { return l == 7; } };
  const auto                                            maps = Generator::ComputeSignedDistanceMaps(labels, select);
  ASSERT_EQ(maps.size(), select.size());
  for (std::size_t m = 0; m < select.size(); ++m)
  {
    SCOPED_TRACE(m);
    // The mask has the size and origin of the labels but starts with unit spacing, so the spacing
    // is copied below before the filter reads it.
    LabelImageType::Pointer mask = MakeLabels(17,
                                              13,
                                              11,
                                              [&](int x, int y, int z) -> unsigned char
                                              {
                                                LabelImageType::IndexType i = { { x, y, z } };
                                                return select[m](labels->GetPixel(i)) ? 1 : 0;
                                              });
    mask->SetSpacing(labels->GetSpacing());
    using FilterType = itk::SignedDanielssonDistanceMapImageFilter<LabelImageType, FloatImageType>;
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(mask);
    // These three settings fix the convention the maps are compared in: negative inside the
    // object, plain rather than squared distance, and lengths in physical units.
    filter->SetInsideIsPositive(false);
    filter->SetSquaredDistance(false);
    filter->SetUseImageSpacing(true);
    filter->Update();
    const std::size_t voxels = mask->GetLargestPossibleRegion().GetNumberOfPixels();
    // Comparing bytes is stricter than comparing floats: 0.0f and -0.0f are equal as numbers but
    // fail here, so the sign of a zero distance must agree as well.
    EXPECT_EQ(std::memcmp(filter->GetOutput()->GetBufferPointer(), maps[m]->GetBufferPointer(), voxels * sizeof(float)),
              0);
  }
}

TEST(FieldInversion, ByteIdenticalToItkFilterForAnyThreadCount)
{
  // A smooth swirl with a strong push near one face, so that some first
  // guesses leave the field (the case where ITK carries the error over), and
  // a slab at rest, where the first guesses are exact.
  LabelImageType::Pointer grid = MakeLabels(15, 11, 9, [](int, int, int) -> unsigned char { return 1; });
  grid->SetSpacing(itk::Vector<double, 3>(std::array<double, 3>{ 1.0, 1.2, 0.8 }.data()));
  DisplacementFieldType::Pointer field = MakeField(grid,
                                                   [](const itk::Point<double, 3> & p)
                                                   {
                                                     itk::Vector<float, 3> v(0.0f);
                                                     // With a z spacing of 0.8 the slices at 0, 0.8 and
                                                     // 1.6 are at rest and the one at 2.4 is the first to
                                                     // move.
                                                     if (p[2] < 2.0)
                                                     {
                                                       return v;
                                                     }
                                                     // The extra push acts on the columns x = 13 and x =
                                                     // 14, the last two of the grid. At x = 13 and y = 0
                                                     // it moves the point to 15.5, past the last voxel
                                                     // centre at 14.
                                                     v[0] = float(1.5 * std::sin(p[1] / 3.0) + (p[0] > 12 ? 2.5 : 0.0));
                                                     v[1] = float(1.0 * std::cos(p[0] / 4.0) * std::sin(p[2] / 2.0));
                                                     v[2] = float(0.7 * std::sin((p[0] + p[1]) / 5.0));
                                                     return v;
                                                   });
  using FilterType = itk::IterativeInverseDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
  // Zero iterations return the first guess without refinement, 3 normally cuts the refinement
  // short, and 100 leaves room for the stop value to end it.
  for (unsigned int iterations : { 0u, 3u, 100u })
  {
    // The ITK result is computed once per iteration count and serves as the reference for all
    // three thread counts.
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(field);
    filter->SetNumberOfIterations(iterations);
    filter->SetStopValue(1e-4);
    filter->Update();
    const std::size_t bytes = field->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(itk::Vector<float, 3>);
    // Seven divides none of the grid's extents 15, 11 and 9, so the work cannot be shared out
    // evenly along an axis.
    for (unsigned int threads : { 1u, 2u, 7u })
    {
      SCOPED_TRACE(testing::Message() << iterations << " iterations, " << threads << " threads");
      DisplacementFieldType::Pointer inverse = Generator::InvertDisplacementField(field, iterations, 1e-4, threads);
      EXPECT_EQ(std::memcmp(filter->GetOutput()->GetBufferPointer(), inverse->GetBufferPointer(), bytes), 0);
    }
  }
}

TEST(Composition, ZeroFieldAndFieldsLeavingTheImage)
{
  LabelImageType::Pointer        grid = MakeLabels(12, 12, 12, [](int, int, int) -> unsigned char { return 1; });
  DisplacementFieldType::Pointer zero =
    MakeField(grid, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
  // The components stay below one voxel: at most 0.5 along x, 0.275 along y at z = 11, and 0.25
  // along z. The margin used for the interior below relies on this.
  DisplacementFieldType::Pointer                           wave = MakeField(grid,
                                                  [](const itk::Point<double, 3> & p)
                                                  {
                                                    itk::Vector<float, 3> v;
                                                    v[0] = float(0.5 * std::sin(p[1]));
                                                    v[1] = float(0.3 * p[2] / 12.0);
                                                    v[2] = -0.25f;
                                                    return v;
                                                  });
  DisplacementFieldType::Pointer                           outward = MakeField(grid,
                                                     [](const itk::Point<double, 3> &)
                                                     {
                                                       itk::Vector<float, 3> v(0.0f);
                                                       // The grid spans 0 to 11 along x, so even a point
                                                       // starting at x = 0 lands at 20, outside the image.
                                                       v[0] = 20.0f;
                                                       return v;
                                                     });
  // The second argument is applied first: the result at x is b(x) + a(x + b(x)) for a call with
  // (a, b). Swapping the arguments would exchange the roles of the checks below.
  DisplacementFieldType::Pointer                           afterZero = Generator::ComposeDisplacementFields(wave, zero);
  DisplacementFieldType::Pointer                           zeroAfter = Generator::ComposeDisplacementFields(zero, wave);
  DisplacementFieldType::Pointer                           lost = Generator::ComposeDisplacementFields(wave, outward);
  itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(wave, wave->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    for (unsigned int k = 0; k < 3; ++k)
    {
      // a after zero is a; zero after b is b where x + b(x) stays inside.
      EXPECT_NEAR(afterZero->GetPixel(i)[k], it.Get()[k], 1e-5);
      // One voxel of margin is enough because the wave moves a point by less than that along each
      // axis. Nearer the border, such as at z = 0 with its step of -0.25, the sample point can
      // leave the range of voxel centres, so those voxels are not compared.
      const bool interior = i[0] >= 1 && i[1] >= 1 && i[2] >= 1 && i[0] <= 10 && i[1] <= 10 && i[2] <= 10;
      if (interior)
      {
        EXPECT_NEAR(zeroAfter->GetPixel(i)[k], it.Get()[k], 1e-5) << i;
      }
      // A point that leaves the image yields a zero vector as a whole. The 20 of the outward field
      // is not kept either, which is why the comparison can be exact.
      EXPECT_EQ(lost->GetPixel(i)[k], 0.0f);
    }
  }
}

// One tetrahedron x, y, z >= 0, x + y + z <= 10 (in voxels shifted by the
// origin), with nodal displacements of the linear field u(p) = G p + c.
class Rasterization : public testing::TestWithParam<double>
{
protected:
  // Interpolation within a tetrahedron reproduces a linear function, so this one formula supplies
  // both the nodal values and the expected value at a voxel inside, up to float rounding.
  static itk::Vector<float, 3>
  Linear(double x, double y, double z)
  {
    itk::Vector<float, 3> u;
    u[0] = float(0.1 * x - 0.2 * y + 0.3);
    u[1] = float(0.05 * z + 1.0);
    u[2] = float(-0.1 * x + 0.1 * y + 0.2 * z);
    return u;
  }
  // Runs the whole path from labels to rasterized field. The shift goes into the image origin, so
  // voxel (i, j, k) sits at (i + shift, j, k) while the tetrahedron stays put.
  void
  Build(double shift, std::function<unsigned char(int, int, int)> label)
  {
    labels = MakeLabels(16, 16, 16, label, 1.0, { shift, 0, 0 });
    generator.SetLabelImage(labels);
    const std::vector<std::array<double, 3>> nodes = { { 0, 0, 0 }, { 10, 0, 0 }, { 0, 10, 0 }, { 0, 0, 10 } };
    generator.SetGrid(MakeGrid(nodes, { { 0, 1, 2, 3 } }));
    // One row per node and one column per component, sized before the loop fills it.
    generator.Displacement().set_size(4, 3);
    for (unsigned int i = 0; i < 4; ++i)
    {
      const double * p = generator.GetMesh()->GetNodeCoordinates(i);
      const auto     u = Linear(p[0], p[1], p[2]);
      for (unsigned int k = 0; k < 3; ++k)
      {
        generator.Displacement()(i, k) = u[k];
      }
    }
    // The field starts at 7 so that a voxel the rasterization leaves untouched shows up: the test
    // demands 0 outside the element, which must therefore be written.
    field = MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(7.0f); });
    generator.RasterizeDisplacement(field);
  }
  LabelImageType::Pointer        labels;
  DisplacementFieldType::Pointer field;
  Generator                      generator;
};

TEST_P(Rasterization, BarycentricInsideWithTolerance)
{
  // The plane i + j + k = 10 lies at lambda_0 = -shift / 10 outside the face.
  const double shift = GetParam();
  // The plane x = 2 cuts through the element with label 0, which shows that voxels outside the
  // labelled region get zero even when the tetrahedron covers them.
  Build(shift, [](int x, int, int) -> unsigned char { return x == 2 ? 0 : 1; });
  // The first weight at a voxel is 1 - (i + j + k + shift) / 10. For a sum of 10 the shifts 0,
  // 0.05 and 0.2 give 0, -0.005 and -0.02, so only the last falls below the tolerance of -0.01.
  const bool                                               included = -shift / 10 >= -0.01;
  unsigned int                                             checked = 0;
  itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    const long   sum = i[0] + i[1] + i[2];
    // A sum of 11 already gives a weight of -0.1 or less, so those voxels are outside for each
    // shift; only the sum of 10 depends on it.
    if (i[0] == 2 || sum > 10 || (sum == 10 && !included))
    {
      ASSERT_EQ(it.Get().GetNorm(), 0.0f) << i; // label 0, or outside the element
      continue;
    }
    if (i[1] == 0 || i[2] == 0)
    {
      continue; // on a face of the element: rounding decides
    }
    // The shift is added back because Linear takes physical coordinates, not indices.
    const auto expected = Linear(static_cast<double>(i[0]) + shift, double(i[1]), double(i[2]));
    for (unsigned int k = 0; k < 3; ++k)
    {
      ASSERT_NEAR(it.Get()[k], expected[k], 1e-4) << i;
    }
    ++checked;
  }
  // Guards against a pass in which nothing was compared. The conditions above leave 137 voxels
  // when the slanted plane is included and 99 when it is not.
  EXPECT_GT(checked, 30u);
}

// One shift on the face, one outside it but within the tolerance, and one beyond the tolerance.
INSTANTIATE_TEST_SUITE_P(ShiftAlongX, Rasterization, testing::Values(0.0, 0.05, 0.2));

TEST(RasterizationScheme, SharedFacesAndThreadCounts)
{
  // Two tetrahedra sharing the face (0,0,0), (8,0,0), (0,8,0) with a linear
  // nodal field: voxels on the shared face get the mean of two equal
  // interpolations. Then a meshed block, bit for bit over thread counts.
  LabelImageType::Pointer labels =
    MakeLabels(12, 12, 12, [](int, int, int) -> unsigned char { return 1; }, 1.0, { 0, 0, -4 });
  Generator generator;
  generator.SetLabelImage(labels);
  // Both tetrahedra list the shared nodes 0, 1 and 2 first; their apexes lie at z = 6 and z = -6,
  // on opposite sides of the face.
  generator.SetGrid(
    MakeGrid({ { 0, 0, 0 }, { 8, 0, 0 }, { 0, 8, 0 }, { 1, 1, 6 }, { 1, 1, -6 } }, { { 0, 1, 2, 3 }, { 0, 1, 2, 4 } }));
  generator.Displacement().set_size(5, 3);
  for (unsigned int i = 0; i < 5; ++i)
  {
    const double * p = generator.GetMesh()->GetNodeCoordinates(i);
    // The z term tells the two sides apart away from the face, but vanishes on it, so both
    // elements must interpolate 0.1 x there.
    generator.Displacement()(i, 0) = float(0.1 * p[0] + 0.2 * p[2]);
    generator.Displacement()(i, 1) = float(-0.3 * p[1]);
    generator.Displacement()(i, 2) = 1.0f;
  }
  DisplacementFieldType::Pointer field =
    MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
  generator.RasterizeDisplacement(field);
  for (int x = 1; x < 6; ++x)
  {
    // The bounds keep x + y at 6 or less, well inside the slanted edge x + y = 8, and start at 1
    // to avoid the other two edges. That gives 15 voxels.
    for (int y = 1; y < 7 - x; ++y)
    {
      LabelImageType::IndexType i = { { x, y, 4 } }; // z = 0
      EXPECT_NEAR(field->GetPixel(i)[0], 0.1 * x, 1e-5);
      EXPECT_NEAR(field->GetPixel(i)[1], -0.3 * y, 1e-5);
      EXPECT_NEAR(field->GetPixel(i)[2], 1.0, 1e-5);
    }
  }

  // A radius of 0 on an even grid marks no tumour voxel, so the block is brain from index 1 to 14
  // in a border of 0.
  LabelImageType::Pointer block = MakeBlockWithTumor(16, 1, 0.0);
  Generator               meshed;
  meshed.SetLabelImage(block);
  meshed.SetGrid(
    vexa::BuildTetrahedralMesh(MakeLatticePoints(1, 14, 3)->GetPoints(), meshed.GetBrainDistanceMap(), true));
  // The node count is read back from the built mesh and not taken from the lattice, since the
  // arrays below must match the mesh.
  const unsigned int n = meshed.GetMesh()->GetNumberOfNodes();
  meshed.Displacement().set_size(n, 3);
  vexa::TumorMassEffectGenerator::VectorType concentration(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      // Values that jump from node to node make elements disagree off their shared nodes, so a sum
      // taken in another order or a lost contribution is likely to change some bits.
      meshed.Displacement()(i, k) = std::sin(0.3f * static_cast<float>(i) + static_cast<float>(k));
    }
    concentration[i] = 0.5f + 0.5f * std::cos(0.7f * static_cast<float>(i));
  }
  DisplacementFieldType::Pointer reference =
    MakeField(block, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
  // The reference itself comes from a run with two threads; the loop below compares 3 and 8
  // threads with it.
  meshed.SetNumberOfThreads(2);
  meshed.RasterizeDisplacement(reference);
  FloatImageType::Pointer referenceConcentration = meshed.RasterizeConcentration(concentration, 0.0f);
  const std::size_t       voxels = block->GetLargestPossibleRegion().GetNumberOfPixels();
  for (unsigned int threads : { 3u, 8u })
  {
    SCOPED_TRACE(threads);
    meshed.SetNumberOfThreads(threads);
    // A fresh zero field for each count, so that no result of an earlier run can hide a voxel that
    // was not written.
    DisplacementFieldType::Pointer again =
      MakeField(block, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
    meshed.RasterizeDisplacement(again);
    // The factor 12 is the size of three floats per voxel, and the 4 below that of one.
    EXPECT_EQ(std::memcmp(again->GetBufferPointer(), reference->GetBufferPointer(), voxels * 12), 0);
    FloatImageType::Pointer c = meshed.RasterizeConcentration(concentration, 0.0f);
    EXPECT_EQ(std::memcmp(c->GetBufferPointer(), referenceConcentration->GetBufferPointer(), voxels * 4), 0);
  }
  // The concentration stays within the nodal range, up to the slight
  // extrapolation the -0.01 tolerance allows.
  float lowest = 1, highest = 0;
  // With three weights at -0.01 the fourth is 1.03, so nodal values between 0 and 1 interpolate to
  // at most 1.03, below the limit of 1.05.
  for (std::size_t v = 0; v < voxels; ++v)
  {
    lowest = std::min(lowest, referenceConcentration->GetBufferPointer()[v]);
    highest = std::max(highest, referenceConcentration->GetBufferPointer()[v]);
  }
  EXPECT_GE(lowest, 0.0f);
  EXPECT_LE(highest, 1.05f);
  // A vector with one entry more than there are nodes has to be refused.
  EXPECT_THROW(meshed.RasterizeConcentration(vexa::TumorMassEffectGenerator::VectorType(n + 1), 0.0f),
               std::runtime_error);
}

TEST(MeshUpdate, NodesFollowTheTissueExceptFixedOnesAndThoseLeavingTheBrain)
{
  // Brain: the cube [2, 21]^3 in a 24^3 grid. A constant forward displacement
  // of 1.5 mm along +x moves every free node from its healthy position; nodes
  // that would leave the brain, and fixed nodes, stay where they are.
  LabelImageType::Pointer labels = MakeBlockWithTumor(24, 2, 0.0);
  Generator               generator;
  generator.SetLabelImage(labels);
  // The lattice runs 2, 5, ..., 20 along each axis, 343 points in all. The domain mesh has to be
  // set before the next call, which takes its grid as the simulation mesh.
  generator.SetDomainGrid(
    vexa::BuildTetrahedralMesh(MakeLatticePoints(2, 21, 3)->GetPoints(), generator.GetBrainDistanceMap(), true));
  generator.UseDomainAsSimulationMesh();
  const unsigned int n = generator.GetMesh()->GetNumberOfNodes();
  // The node types are set by hand, so they need the node count of the finished mesh.
  generator.NodeTypes().assign(n, Generator::FreeNode);
  for (unsigned int i = 0; i < n; i += 5)
  {
    generator.NodeTypes()[i] = Generator::FixedNode;
  }
  // The healthy positions are copied by value before any update, since they are the reference for
  // where each node should end.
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
  // A node at x = 5 must be at 6.5 after both rounds; a step that started from the moved mesh
  // would take it to 8.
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
    // Only the lattice plane x = 20 passes this limit, reaching 21.5; the plane before it, x = 17,
    // ends at 18.5.
    const bool leaves = onSurface || X[0] + 1.5 > 21.2;
    const bool deep = X[0] > 1.9 && X[1] > 2.2 && X[2] > 2.2 && X[1] < 20.8 && X[2] < 20.8 && X[0] + 1.5 < 20.8;
    // Every node must fall clearly on one side. One near the brain surface could go either way by
    // interpolation or jitter, and the expected position would then be a guess.
    ASSERT_TRUE(leaves || deep);
    const double   dx = (fixed || leaves) ? 0.0 : 1.5;
    const double * p = generator.GetMesh()->GetNodeCoordinates(i);
    EXPECT_NEAR(p[0], X[0] + dx, jitter);
    EXPECT_NEAR(p[1], X[1], jitter);
    EXPECT_NEAR(p[2], X[2], jitter);
    if (dx > 0)
    {
      ++moved;
      // The stored positions are held to 1e-4, much closer than the mesh coordinates above, which
      // also carry the small shifts of the rebuilds.
      EXPECT_NEAR(generator.NodePositions()(i, 0), X[0] + 1.5, 1e-4);
    }
    else
    {
      ++stayed;
    }
  }
  // Of the lattice points 6 * 6 * 6 = 216 have room to move before every fifth node is fixed, so
  // each group should hold roughly half of the nodes.
  EXPECT_GT(moved, n / 4);
  EXPECT_GT(stayed, n / 4);
}

} // namespace
