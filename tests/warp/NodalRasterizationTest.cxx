#include "masseffect/MassEffectFixtures.h"

#include "common/DanielssonDistanceMap.h"
#include "fem/LinearTetrahedralMesh.h"
#include "fem/MeshGeneration.h"
#include "warp/NodalRasterization.h"

#include <gtest/gtest.h>

#include <cmath>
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
  static itk::Vector<float, 3>
  Linear(double x, double y, double z)
  {
    itk::Vector<float, 3> u;
    u[0] = float(0.1 * x - 0.2 * y + 0.3);
    u[1] = float(0.05 * z + 1.0);
    u[2] = float(-0.1 * x + 0.1 * y + 0.2 * z);
    return u;
  }
  void
  Build(double shift, std::function<unsigned char(int, int, int)> label)
  {
    labels = MakeLabels(16, 16, 16, label, 1.0, { shift, 0, 0 });
    const std::vector<std::array<double, 3>> nodes = { { 0, 0, 0 }, { 10, 0, 0 }, { 0, 10, 0 }, { 0, 0, 10 } };
    mesh.SetVTKMesh(MakeGrid(nodes, { { 0, 1, 2, 3 } }));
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
  Build(shift, [](int x, int, int) -> unsigned char { return x == 2 ? 0 : 1; });
  const bool                                               included = -shift / 10 >= -0.01;
  unsigned int                                             checked = 0;
  itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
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
    const auto expected = Linear(double(i[0]) + shift, double(i[1]), double(i[2]));
    for (unsigned int k = 0; k < 3; ++k)
    {
      ASSERT_NEAR(it.Get()[k], expected[k], 1e-4) << i;
    }
    ++checked;
  }
  EXPECT_GT(checked, 30u);
}

INSTANTIATE_TEST_SUITE_P(ShiftAlongX, Rasterization, testing::Values(0.0, 0.05, 0.2));

TEST(RasterizationScheme, SharedFacesAndThreadCounts)
{
  // Two tetrahedra sharing the face (0,0,0), (8,0,0), (0,8,0) with a linear
  // nodal field: voxels on the shared face get the mean of two equal
  // interpolations. Then a meshed block, bit for bit over thread counts.
  LabelImageType::Pointer labels =
    MakeLabels(12, 12, 12, [](int, int, int) -> unsigned char { return 1; }, 1.0, { 0, 0, -4 });
  vexa::LinearTetrahedralMesh pair;
  pair.SetVTKMesh(
    MakeGrid({ { 0, 0, 0 }, { 8, 0, 0 }, { 0, 8, 0 }, { 1, 1, 6 }, { 1, 1, -6 } }, { { 0, 1, 2, 3 }, { 0, 1, 2, 4 } }));
  std::vector<float> linear(15);
  for (unsigned int i = 0; i < 5; ++i)
  {
    const double * p = pair.GetNodeCoordinates(i);
    linear[3 * i + 0] = float(0.1 * p[0] + 0.2 * p[2]);
    linear[3 * i + 1] = float(-0.3 * p[1]);
    linear[3 * i + 2] = 1.0f;
  }
  DisplacementFieldType::Pointer field =
    MakeField(labels, [](const itk::Point<double, 3> &) { return itk::Vector<float, 3>(0.0f); });
  vexa::RasterizeDisplacement(&pair, labels, linear.data(), field, 2);
  for (int x = 1; x < 6; ++x)
  {
    for (int y = 1; y < 7 - x; ++y)
    {
      LabelImageType::IndexType i = { { x, y, 4 } }; // z = 0
      EXPECT_NEAR(field->GetPixel(i)[0], 0.1 * x, 1e-5);
      EXPECT_NEAR(field->GetPixel(i)[1], -0.3 * y, 1e-5);
      EXPECT_NEAR(field->GetPixel(i)[2], 1.0, 1e-5);
    }
  }

  LabelImageType::Pointer block = MakeBlockWithTumor(16, 1, 0.0);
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
      displacement[3 * i + k] = std::sin(0.3f * static_cast<float>(i) + static_cast<float>(k));
    }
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
  EXPECT_LE(highest, 1.05f);
  EXPECT_THROW(vexa::RasterizeConcentration(&meshed, block, concentration.data(), n - 1, 0.0f, 2), std::runtime_error);
}

} // namespace
