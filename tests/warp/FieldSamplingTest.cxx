#include "warp/FieldSampling.h"
#include "warp/DisplacementFields.h"
#include "warp/FieldFixtures.h"

#include "support/ItkWarpReference.h"

#include <gtest/gtest.h>

#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVectorLinearInterpolateImageFunction.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace
{

using vexa::DisplacementFieldType;
using vexa::FloatImageType;
using vexa::LabelImageType;
using vexa::LinearFieldSampler;
using vexa_test::ItkScalarWarp;
using vexa_test::ItkWarp;
using vexa_test::MakeField;
using VectorType = DisplacementFieldType::PixelType;
using PointType = itk::Point<double, 3>;
using ContinuousIndexType = itk::ContinuousIndex<double, 3>;

struct GridCase
{
  const char *          name;
  itk::Index<3>         start;
  itk::Size<3>          size;
  std::array<double, 3> spacing;
  std::array<double, 3> origin;
  // Rotation about z by this angle, then about x by half of it.
  double angle;
};

// Anisotropic spacings, origins off zero, oblique directions, a region that
// does not start at index 0, and grids one voxel thick, where the upper and
// lower neighbours are clamped onto the same voxel.
const GridCase kGrids[] = {
  { "anisotropic", { { 0, 0, 0 } }, { { 6, 5, 4 } }, { 1.0, 1.3, 0.7 }, { -3.2, 5.1, 0.4 }, 0.0 },
  { "oblique, shifted start", { { 2, -1, 3 } }, { { 5, 6, 4 } }, { 0.9, 1.1, 1.4 }, { 10.5, -2.25, 7.0 }, 0.6 },
  { "one slice", { { 0, 0, 0 } }, { { 5, 4, 1 } }, { 1.0, 1.0, 2.5 }, { 0.0, 0.0, -1.0 }, 0.0 },
  { "one voxel", { { 0, 0, 0 } }, { { 1, 1, 1 } }, { 0.5, 0.5, 0.5 }, { 1.0, 2.0, 3.0 }, 0.3 },
};

itk::ImageBase<3>::Pointer
MakeGrid(const GridCase & c)
{
  auto grid = DisplacementFieldType::New();
  grid->SetRegions(DisplacementFieldType::RegionType(c.start, c.size));
  grid->SetSpacing(c.spacing.data());
  grid->SetOrigin(c.origin.data());
  const double                         a = c.angle, b = c.angle / 2;
  DisplacementFieldType::DirectionType z, x;
  z.SetIdentity();
  x.SetIdentity();
  z(0, 0) = std::cos(a);
  z(0, 1) = -std::sin(a);
  z(1, 0) = std::sin(a);
  z(1, 1) = std::cos(a);
  x(1, 1) = std::cos(b);
  x(1, 2) = -std::sin(b);
  x(2, 1) = std::sin(b);
  x(2, 2) = std::cos(b);
  grid->SetDirection(z * x);
  return itk::ImageBase<3>::Pointer(grid.GetPointer());
}

// Values with all bits of a float in use, differing per component, and
// huge ones here and there, which show a neighbour of tiny weight that is
// added when ITK stops before it (or the other way round).
DisplacementFieldType::Pointer
MakeValues(const itk::ImageBase<3> * grid)
{
  return MakeField(grid,
                   [](const PointType & p)
                   {
                     VectorType   v;
                     const double huge = std::fmod(std::abs(p[0] + 2 * p[1] + 3 * p[2]), 3.0) < 1.0 ? 1e25 : 1.0;
                     v[0] = float(std::sin(1.7 * p[0] + 0.3 * p[1]) * 3.1);
                     v[1] = float(std::cos(0.9 * p[1] - 0.4 * p[2]) / 7.0 * huge);
                     v[2] = float(p[0] * p[1] - p[2]);
                     return v;
                   });
}

// Continuous indices on the lattice and a hair off it (where the weights of
// the first neighbours already add up to one), on and just inside or outside
// the half voxel beyond the first and last centres, between centres, far off,
// NaN, and random ones over the whole widened box.
std::vector<ContinuousIndexType>
SampleIndices(const GridCase & c)
{
  std::vector<double> along[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    const double first = double(c.start[d]), lo = first - 0.5, hi = first + double(c.size[d]) - 0.5;
    along[d] = { lo,
                 std::nextafter(lo, -1e9),
                 std::nextafter(lo, 1e9),
                 hi,
                 std::nextafter(hi, -1e9),
                 first,
                 first + 0.25,
                 first + 1e-6,
                 hi - 0.5,
                 hi - 0.2,
                 lo + 1e-13,
                 hi + 3.0,
                 std::numeric_limits<double>::quiet_NaN() };
  }
  std::vector<ContinuousIndexType> indices;
  for (double i : along[0])
  {
    for (double j : along[1])
    {
      for (double k : along[2])
      {
        ContinuousIndexType index;
        index[0] = i;
        index[1] = j;
        index[2] = k;
        indices.push_back(index);
      }
    }
  }
  std::mt19937 random(19);
  for (int n = 0; n < 2000; ++n)
  {
    ContinuousIndexType index;
    for (unsigned int d = 0; d < 3; ++d)
    {
      const double                           first = double(c.start[d]);
      std::uniform_real_distribution<double> u(first - 0.6, first + double(c.size[d]) - 0.4);
      index[d] = u(random);
    }
    indices.push_back(index);
  }
  return indices;
}

// A scalar image on the grid of `grid` whose value at physical point p is f(p).
template<typename TImage, typename F>
typename TImage::Pointer
MakeScalar(const itk::ImageBase<3> * grid, F f)
{
  auto image = TImage::New();
  image->CopyInformation(grid);
  image->SetRegions(grid->GetLargestPossibleRegion());
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<TImage> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    PointType p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    it.Set(f(p));
  }
  return image;
}

FloatImageType::Pointer
MakeMap(const itk::ImageBase<3> * grid)
{
  return MakeScalar<FloatImageType>(
    grid, [](const PointType & p) { return float(std::sin(1.3 * p[0] - 0.7 * p[1]) * std::cos(0.5 * p[2]) + 0.25); });
}

LabelImageType::Pointer
MakeLabels(const itk::ImageBase<3> * grid)
{
  return MakeScalar<LabelImageType>(
    grid,
    [](const PointType & p) { return static_cast<unsigned char>(int(std::abs(7 * p[0] + 3 * p[1] + p[2])) % 251); });
}

// The sampler against the ITK interpolator it mirrors, on every sample point
// of the grid: the same inside test, and the same bits of the value in the
// interpolator's output type.
template<typename TSampler, typename TInterpolator, typename TImage>
void
ExpectSameAsInterpolator(const TImage * image, const GridCase & c)
{
  using OutputType = typename TInterpolator::OutputType;
  auto interpolator = TInterpolator::New();
  interpolator->SetInputImage(image);
  const TSampler sampler(image);
  std::size_t    inside = 0;
  for (const ContinuousIndexType & index : SampleIndices(c))
  {
    // From the index to a point, as a caller would have it, so that the
    // conversion back is checked too.
    PointType point;
    image->TransformContinuousIndexToPhysicalPoint(index, point);
    SCOPED_TRACE(testing::Message() << index);
    const auto ours = sampler.ToContinuousIndex(point);
    ASSERT_EQ(sampler.IsInside(ours), interpolator->IsInsideBuffer(point));
    if (!interpolator->IsInsideBuffer(point))
    {
      continue;
    }
    ++inside;
    if constexpr (std::is_same_v<TSampler, vexa::NearestLabelSampler>)
    {
      typename TImage::IndexType nearest;
      for (unsigned int d = 0; d < 3; ++d)
      {
        nearest[d] = itk::Math::Round<itk::IndexValueType>(ours[d]);
      }
      if (!image->GetBufferedRegion().IsInside(nearest))
      {
        // ITK would read past the row or the buffer here; the sampler takes
        // the last voxel.
        const auto & region = image->GetBufferedRegion();
        for (unsigned int d = 0; d < 3; ++d)
        {
          nearest[d] = std::min<itk::IndexValueType>(
            nearest[d], region.GetIndex(d) + static_cast<itk::IndexValueType>(region.GetSize(d)) - 1);
        }
        EXPECT_EQ(static_cast<OutputType>(sampler.Evaluate(ours)), static_cast<OutputType>(image->GetPixel(nearest)));
        continue;
      }
    }
    const OutputType expected = interpolator->Evaluate(point);
    const OutputType value = static_cast<OutputType>(sampler.Evaluate(ours));
    ASSERT_EQ(std::memcmp(&expected, &value, sizeof(value)), 0) << expected << " vs " << value;
  }
  EXPECT_GT(inside, 1000u) << "the cases must mostly lie inside";
}

TEST(Samplers, SameInsideTestAndBitsAsItkInterpolators)
{
  for (const GridCase & c : kGrids)
  {
    SCOPED_TRACE(c.name);
    const itk::ImageBase<3>::Pointer grid = MakeGrid(c);
    {
      SCOPED_TRACE("field");
      ExpectSameAsInterpolator<LinearFieldSampler,
                               itk::VectorLinearInterpolateImageFunction<DisplacementFieldType, double>>(
        MakeValues(grid).GetPointer(), c);
    }
    {
      SCOPED_TRACE("map");
      ExpectSameAsInterpolator<vexa::LinearMapSampler, itk::LinearInterpolateImageFunction<FloatImageType, double>>(
        MakeMap(grid).GetPointer(), c);
    }
    {
      SCOPED_TRACE("labels");
      ExpectSameAsInterpolator<vexa::NearestLabelSampler,
                               itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>>(
        MakeLabels(grid).GetPointer(), c);
    }
    // Sample() is the test and the value in one.
    const DisplacementFieldType::Pointer field = MakeValues(grid);
    const LinearFieldSampler             sampler(field);
    PointType                            far;
    field->TransformContinuousIndexToPhysicalPoint(ContinuousIndexType(std::array<double, 3>{ -2.0, 0.0, 0.0 }.data()),
                                                   far);
    LinearFieldSampler::ValueType value(7.0);
    EXPECT_FALSE(sampler.Sample(far, value));
    EXPECT_EQ(value[0], 7.0) << "left untouched outside";
  }
}

// Up to about two voxels in every direction, so that points leave the grid
// on all sides.
DisplacementFieldType::Pointer
MakeDisplacement(const itk::ImageBase<3> * grid)
{
  return MakeField(grid,
                   [](const PointType & p)
                   {
                     VectorType v;
                     v[0] = float(2.2 * std::sin(0.8 * p[1] + p[2]));
                     v[1] = float(1.9 * std::cos(0.6 * p[0]));
                     v[2] = float(1.5 * std::sin(p[0] - 0.5 * p[1]));
                     return v;
                   });
}

std::size_t
Bytes(const DisplacementFieldType * field)
{
  return field->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(VectorType);
}

TEST(FieldWarps, WarpAndCompositionAreByteIdenticalToItkWarpForAnyThreadCount)
{
  for (const GridCase & c : kGrids)
  {
    SCOPED_TRACE(c.name);
    const itk::ImageBase<3>::Pointer     grid = MakeGrid(c);
    const DisplacementFieldType::Pointer a = MakeValues(grid);
    const DisplacementFieldType::Pointer b = MakeDisplacement(grid);

    // The composition's three steps through ITK's warp: P = x + a rounded to
    // float, W = P(x + b) with infinite padding, c = W - x or 0 outside.
    const DisplacementFieldType::Pointer positions =
      MakeField(grid, [](const PointType &) { return VectorType(0.0f); });
    DisplacementFieldType::Pointer composed = MakeField(grid, [](const PointType &) { return VectorType(0.0f); });
    {
      itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(positions, positions->GetLargestPossibleRegion());
      for (; !it.IsAtEnd(); ++it)
      {
        PointType x;
        positions->TransformIndexToPhysicalPoint(it.GetIndex(), x);
        for (unsigned int k = 0; k < 3; ++k)
        {
          it.Value()[k] = static_cast<float>(x[k] + a->GetPixel(it.GetIndex())[k]);
        }
      }
      const DisplacementFieldType::Pointer w = ItkWarp(positions, b, std::numeric_limits<float>::infinity());
      for (it.GoToBegin(); !it.IsAtEnd(); ++it)
      {
        PointType x;
        positions->TransformIndexToPhysicalPoint(it.GetIndex(), x);
        const VectorType & wx = w->GetPixel(it.GetIndex());
        const bool         outside = std::isinf(wx[0]) || std::isinf(wx[1]) || std::isinf(wx[2]);
        for (unsigned int k = 0; k < 3; ++k)
        {
          composed->GetPixel(it.GetIndex())[k] = outside ? 0.0f : static_cast<float>(wx[k] - x[k]);
        }
      }
    }

    for (unsigned int threads : { 1u, 3u })
    {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      for (float padding : { 0.0f, -1.5f, std::numeric_limits<float>::infinity() })
      {
        SCOPED_TRACE(padding);
        const DisplacementFieldType::Pointer expected = ItkWarp(a, b, padding);
        const DisplacementFieldType::Pointer warped = vexa::WarpDisplacementField(a, b, padding, threads);
        EXPECT_EQ(warped->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
        EXPECT_EQ(warped->GetDirection(), expected->GetDirection());
        EXPECT_EQ(std::memcmp(warped->GetBufferPointer(), expected->GetBufferPointer(), Bytes(a)), 0);
      }
      const DisplacementFieldType::Pointer ours = vexa::ComposeDisplacementFields(a, b, threads);
      EXPECT_EQ(std::memcmp(ours->GetBufferPointer(), composed->GetBufferPointer(), Bytes(a)), 0);
    }
  }
}

TEST(FieldWarps, MapAndLabelWarpsAreByteIdenticalToItkWarpImageFilter)
{
  for (const GridCase & c : kGrids)
  {
    SCOPED_TRACE(c.name);
    const itk::ImageBase<3>::Pointer     grid = MakeGrid(c);
    const FloatImageType::Pointer        map = MakeMap(grid);
    const LabelImageType::Pointer        labels = MakeLabels(grid);
    const DisplacementFieldType::Pointer field = MakeDisplacement(grid);
    // A field half a voxel off the images' grid, which ITK interpolates.
    auto offGrid = DisplacementFieldType::New();
    offGrid->Graft(field);
    PointType origin = field->GetOrigin();
    origin[0] += 0.5 * c.spacing[0];
    offGrid->SetOrigin(origin);
    for (const DisplacementFieldType * f : { field.GetPointer(), offGrid.GetPointer() })
    {
      SCOPED_TRACE(f == field ? "on the grid" : "off the grid");
      const std::size_t voxels = map->GetLargestPossibleRegion().GetNumberOfPixels();
      for (unsigned int threads : { 1u, 3u })
      {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const FloatImageType::Pointer expected =
          ItkScalarWarp<FloatImageType, itk::LinearInterpolateImageFunction<FloatImageType, double>>(map, f);
        const FloatImageType::Pointer warped = vexa::WarpMap(map, f, threads);
        EXPECT_EQ(std::memcmp(warped->GetBufferPointer(), expected->GetBufferPointer(), voxels * sizeof(float)), 0);
      }
      const LabelImageType::Pointer expected =
        ItkScalarWarp<LabelImageType, itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>>(labels, f);
      const LabelImageType::Pointer warped = vexa::WarpLabels(labels, f);
      EXPECT_EQ(std::memcmp(warped->GetBufferPointer(), expected->GetBufferPointer(), voxels), 0);
    }
  }
}

} // namespace
