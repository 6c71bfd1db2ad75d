/*
 * Tests the inversion, composition and stepwise accumulation of displacement fields, and the
 * warping of labels through them. Inputs are analytic fields sampled on small grids, so expected
 * results come from a formula, from a reference filter or from a second run with other threads.
 * Where two computations should agree exactly the buffers are compared as a whole; where
 * interpolation or blurring adds rounding, voxels are compared within a tolerance, often away from
 * the border. AccumulateDisplacementStep updates its two accumulated fields in place, so its cases
 * start from newly made fields where the starting values matter.
 */
#include "warp/DisplacementFields.h"
#include "warp/FieldFixtures.h"
#include "warp/FieldInversion.h"
#include "warp/InverseDeformationFilter.h"

#include <gtest/gtest.h>

#include <itkImageRegionIteratorWithIndex.h>
#include <itkIterativeInverseDisplacementFieldImageFilter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace
{

using vexa::DisplacementFieldType;
using vexa::FieldInversionMethod;
using vexa::FieldInversionSettings;
using vexa::LabelImageType;
using vexa_test::MakeField;
using VectorType = DisplacementFieldType::PixelType;

// The grid keeps ITK's default origin and direction and starts at index 0, so a physical point is
// the index times the spacing. With the default spacing, millimetres and voxels are the same
// number. Voxels start at 0.
LabelImageType::Pointer
MakeGrid(unsigned int nx, unsigned int ny, unsigned int nz, std::array<double, 3> spacing = { 1.0, 1.0, 1.0 })
{
  auto                     grid = LabelImageType::New();
  LabelImageType::SizeType size = { { nx, ny, nz } };
  grid->SetRegions(size);
  grid->SetSpacing(itk::Vector<double, 3>(spacing.data()));
  grid->Allocate(true);
  return grid;
}

std::size_t
Bytes(const DisplacementFieldType * field)
{
  return field->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(VectorType);
}

// A smooth swirl with a strong push near one face, so that some first
// guesses leave the field (the case where ITK carries the error over), and
// a slab at rest, where the first guesses are exact.
DisplacementFieldType::Pointer
MakeSwirl()
{
  return MakeField(MakeGrid(15, 11, 9, { 1.0, 1.2, 0.8 }),
                   [](const itk::Point<double, 3> & p)
                   {
                     VectorType v(0.0f);
                     // With a z spacing of 0.8 the slab is slices 0 to 2 (0, 0.8 and 1.6 mm);
                     // slice 3 at 2.4 mm already moves.
                     if (p[2] < 2.0)
                     {
                       return v;
                     }
                     // The extra 2.5 applies at x = 13 and 14 only. Added to a sine of amplitude
                     // 1.5 it gives a push of up to about 4 mm, on an axis whose last voxel centre
                     // is at 14 mm.
                     v[0] = float(1.5 * std::sin(p[1] / 3.0) + (p[0] > 12 ? 2.5 : 0.0));
                     v[1] = float(1.0 * std::cos(p[0] / 4.0) * std::sin(p[2] / 2.0));
                     v[2] = float(0.7 * std::sin((p[0] + p[1]) / 5.0));
                     return v;
                   });
}

// The ITK filter runs once per setting and its output serves as the reference for three thread
// counts. Byte equality means that neither the arithmetic nor its order may drift from ITK's, and
// that no voxel may depend on how the work is divided.
TEST(FieldInversion, NeighbourSearchIsByteIdenticalToItkFilterForAnyThreadCount)
{
  const DisplacementFieldType::Pointer field = MakeSwirl();
  using FilterType = itk::IterativeInverseDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
  // The mass-effect steps' settings, the destructive tensor warp's, and the
  // first guess alone.
  const struct
  {
    unsigned int iterations;
    double       stopValue;
  } cases[] = { { 0, 1e-4 }, { 3, 1e-4 }, { 100, 1e-4 }, { 50, 0.01 } };
  for (const auto & c : cases)
  {
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(field);
    filter->SetNumberOfIterations(c.iterations);
    filter->SetStopValue(c.stopValue);
    filter->Update();
    const FieldInversionSettings settings = { FieldInversionMethod::NeighbourSearch, c.iterations, c.stopValue };
    // Seven divides neither the 9 slices, the 99 rows nor the 1485 voxels, so that run cannot
    // share the work out evenly.
    for (unsigned int threads : { 1u, 2u, 7u })
    {
      SCOPED_TRACE(testing::Message() << c.iterations << " iterations, stop " << c.stopValue << ", " << threads
                                      << " threads");
      DisplacementFieldType::Pointer inverse = vexa::InvertDisplacementField(field, settings, threads);
      EXPECT_EQ(std::memcmp(filter->GetOutput()->GetBufferPointer(), inverse->GetBufferPointer(), Bytes(field)), 0);
    }
  }
}

// InvertDisplacementField with the Newton method must give the bytes of InverseDeformationFilter
// under the same settings. This shows that the two settings reach the solver, not that the inverse
// is accurate.
TEST(FieldInversion, NewtonTakesTheIterationsAndTolerance)
{
  const DisplacementFieldType::Pointer field = MakeSwirl();
  // The pairs differ in both values, a strict one and a loose one, so fixed values used in place
  // of the settings would hardly match both.
  for (const auto & c : { std::pair<unsigned int, double>{ 100, 0.01 }, { 2, 0.5 } })
  {
    SCOPED_TRACE(testing::Message() << c.first << " iterations, tolerance " << c.second);
    auto filter = vexa::InverseDeformationFilter::New();
    filter->SetInput(field);
    filter->SetIterations(static_cast<int>(c.first));
    filter->SetTolerance(c.second);
    filter->Update();
    const FieldInversionSettings   settings = { FieldInversionMethod::Newton, c.first, c.second };
    DisplacementFieldType::Pointer inverse = vexa::InvertDisplacementField(field, settings, 3);
    EXPECT_EQ(std::memcmp(filter->GetOutput()->GetBufferPointer(), inverse->GetBufferPointer(), Bytes(field)), 0);
  }
}

// ComposeDisplacementFields(a, b) gives b(x) + a(x + b(x)): the second argument moves the point
// first. Where that point leaves the image the result is the zero vector, not b(x).
TEST(Composition, ZeroFieldAndFieldsLeavingTheImage)
{
  LabelImageType::Pointer        grid = MakeGrid(12, 12, 12);
  DisplacementFieldType::Pointer zero = MakeField(grid, [](const itk::Point<double, 3> &) { return VectorType(0.0f); });
  DisplacementFieldType::Pointer wave = MakeField(grid,
                                                  [](const itk::Point<double, 3> & p)
                                                  {
                                                    VectorType v;
                                                    v[0] = float(0.5 * std::sin(p[1]));
                                                    v[1] = float(0.3 * p[2] / 12.0);
                                                    v[2] = -0.25f;
                                                    return v;
                                                  });
  DisplacementFieldType::Pointer outward = MakeField(grid,
                                                     [](const itk::Point<double, 3> &)
                                                     {
                                                       VectorType v(0.0f);
                                                       // 20 mm is more than the width of the 12-voxel grid,
                                                       // so even the voxel at x = 0 lands outside and no
                                                       // voxel has a value to look up.
                                                       v[0] = 20.0f;
                                                       return v;
                                                     });
  DisplacementFieldType::Pointer afterZero = vexa::ComposeDisplacementFields(wave, zero, 2);
  DisplacementFieldType::Pointer zeroAfter = vexa::ComposeDisplacementFields(zero, wave, 2);
  DisplacementFieldType::Pointer lost = vexa::ComposeDisplacementFields(wave, outward, 2);
  itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(wave, wave->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    for (unsigned int k = 0; k < 3; ++k)
    {
      // a after zero is a; zero after b is b where x + b(x) stays inside.
      EXPECT_NEAR(afterZero->GetPixel(i)[k], it.Get()[k], 1e-5);
      // The wave moves a point by at most 0.5 mm along an axis, so from indices 1 to 10 it stays
      // between 0.5 and 10.5, inside the grid. At the border it can leave: z = 0 goes to -0.25.
      // The check of afterZero needs no such margin, since a zero field moves no point.
      const bool interior = i[0] >= 1 && i[1] >= 1 && i[2] >= 1 && i[0] <= 10 && i[1] <= 10 && i[2] <= 10;
      if (interior)
      {
        EXPECT_NEAR(zeroAfter->GetPixel(i)[k], it.Get()[k], 1e-5) << i;
      }
      // Exact equality is right here, as the zero is assigned and not the outcome of
      // interpolation.
      EXPECT_EQ(lost->GetPixel(i)[k], 0.0f);
    }
  }
  // The thread count only splits the voxels.
  for (unsigned int threads : { 1u, 5u })
  {
    SCOPED_TRACE(threads);
    DisplacementFieldType::Pointer again = vexa::ComposeDisplacementFields(zero, wave, threads);
    // The reference is the run with 2 threads above, so 1, 2 and 5 threads must agree to the byte.
    EXPECT_EQ(std::memcmp(again->GetBufferPointer(), zeroAfter->GetBufferPointer(), Bytes(wave)), 0);
  }
}

// Deep inside the grid, where neither the blur's border nor a composition
// that looks outside the image plays a part.
bool
Deep(const LabelImageType::IndexType & i, long n)
{
  // Leaves out three voxels on each side: for n = 14 the indices 3 to 10 remain on each axis.
  return i[0] >= 3 && i[1] >= 3 && i[2] >= 3 && i[0] < n - 3 && i[1] < n - 3 && i[2] < n - 3;
}

// Three cases share one grid and one set of settings: a zero step, a uniform step from rest, and a
// step with work run beside the inversion. In all of them the accumulated inverse follows the step
// and the deformation goes the opposite way.
TEST(StepAccumulation, ZeroStepKeepsTheFieldsAndAStepMovesThemApart)
{
  const long              n = 14;
  LabelImageType::Pointer grid = MakeGrid(n, n, n);
  auto                    smooth = [](double sign)
  {
    // The sign is captured by value because the returned function outlives the call to smooth that
    // made it.
    return [sign](const itk::Point<double, 3> & p)
    {
      VectorType v;
      v[0] = float(sign * 0.4 * std::sin(p[1] / 4.0));
      v[1] = float(sign * 0.3 * std::cos(p[2] / 5.0));
      v[2] = float(sign * 0.2);
      return v;
    };
  };
  const vexa::StepAccumulationSettings settings = { 4.0, { FieldInversionMethod::NeighbourSearch, 100, 1e-4 } };

  // Zero step: both accumulated fields stay what they were, in the same images.
  {
    // The two fields are opposite in sign but only roughly inverse to each other, with a mismatch
    // of up to about 0.03 mm. Recomputing the deformation by inverting the accumulated inverse
    // would therefore miss the 1e-5 tolerance below; it has to be carried forward from its old
    // value.
    DisplacementFieldType::Pointer deformation = MakeField(grid, smooth(1.0));
    DisplacementFieldType::Pointer inverse = MakeField(grid, smooth(-1.0));
    DisplacementFieldType::Pointer before = MakeField(grid, smooth(1.0));
    DisplacementFieldType::Pointer beforeInverse = MakeField(grid, smooth(-1.0));
    // The address is taken before the call so that a swapped buffer shows up even if its values
    // are right. Code that holds on to the image's buffer depends on this.
    const VectorType *             pixels = deformation->GetBufferPointer();
    DisplacementFieldType::Pointer step =
      MakeField(grid, [](const itk::Point<double, 3> &) { return VectorType(0.0f); });
    vexa::AccumulateDisplacementStep(step, settings, deformation, inverse, 3);
    EXPECT_EQ(deformation->GetBufferPointer(), pixels);
    itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(before, before->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      const auto & i = it.GetIndex();
      if (!Deep(i, n))
      {
        continue;
      }
      for (unsigned int k = 0; k < 3; ++k)
      {
        ASSERT_NEAR(deformation->GetPixel(i)[k], it.Get()[k], 1e-5) << i;
        ASSERT_NEAR(inverse->GetPixel(i)[k], beforeInverse->GetPixel(i)[k], 1e-5) << i;
      }
    }
  }

  // From rest, a uniform step of 0.5 mm along x: the tissue moves by the step
  // and the deformation pulls back by it.
  {
    auto                           zero = [](const itk::Point<double, 3> &) { return VectorType(0.0f); };
    DisplacementFieldType::Pointer deformation = MakeField(grid, zero);
    DisplacementFieldType::Pointer inverse = MakeField(grid, zero);
    DisplacementFieldType::Pointer step = MakeField(grid,
                                                    [](const itk::Point<double, 3> &)
                                                    {
                                                      VectorType v(0.0f);
                                                      v[0] = 0.5f;
                                                      return v;
                                                    });
    vexa::AccumulateDisplacementStep(step, settings, deformation, inverse, 2);
    itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(step, step->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      const auto & i = it.GetIndex();
      // Tested ahead of the Deep filter, so the border voxels of the step must be untouched as
      // well.
      ASSERT_EQ(it.Get()[0], 0.5f) << "the step field is not changed";
      if (!Deep(i, n))
      {
        continue;
      }
      // A uniform field has the same value wherever it is looked up and a blur keeps it away from
      // the border, so the expected numbers are simply 0.5 and its negative.
      ASSERT_NEAR(inverse->GetPixel(i)[0], 0.5, 1e-4) << i;
      ASSERT_NEAR(deformation->GetPixel(i)[0], -0.5, 1e-4) << i;
      ASSERT_NEAR(inverse->GetPixel(i)[1], 0.0, 1e-4) << i;
      ASSERT_NEAR(deformation->GetPixel(i)[2], 0.0, 1e-4) << i;
    }
  }

  // Work run beside the inversion sees the new inverse already in place,
  // changes neither result, and has its error rethrown.
  {
    DisplacementFieldType::Pointer step = MakeField(grid, smooth(0.5));
    DisplacementFieldType::Pointer deformation = MakeField(grid, smooth(1.0));
    DisplacementFieldType::Pointer inverse = MakeField(grid, smooth(-1.0));
    // This run without a callback supplies the reference. The next one needs its own copies of the
    // starting fields because these now hold the results; the step can be reused, as the call
    // leaves it alone.
    vexa::AccumulateDisplacementStep(step, settings, deformation, inverse, 2);
    DisplacementFieldType::Pointer besideDeformation = MakeField(grid, smooth(1.0));
    DisplacementFieldType::Pointer besideInverse = MakeField(grid, smooth(-1.0));
    const std::size_t              voxels = inverse->GetLargestPossibleRegion().GetNumberOfPixels();
    // Starts as false, so the test also fails if the callback is never run.
    bool                           sawNewInverse = false;
    vexa::AccumulateDisplacementStep(step,
                                     settings,
                                     besideDeformation,
                                     besideInverse,
                                     2,
                                     [&]
                                     {
                                       // Here inverse is already final from the first run, while
                                       // besideInverse belongs to the call in progress. They are
                                       // equal only if the new inverse is written before the
                                       // callback starts, an order that callers reading it there
                                       // rely on.
                                       sawNewInverse = std::equal(inverse->GetBufferPointer(),
                                                                  inverse->GetBufferPointer() + voxels,
                                                                  besideInverse->GetBufferPointer());
                                     });
    EXPECT_TRUE(sawNewInverse);
    EXPECT_TRUE(
      std::equal(inverse->GetBufferPointer(), inverse->GetBufferPointer() + voxels, besideInverse->GetBufferPointer()));
    EXPECT_TRUE(std::equal(deformation->GetBufferPointer(),
                           deformation->GetBufferPointer() + voxels,
                           besideDeformation->GetBufferPointer()));
    // The fields already hold one step, which does not matter here: only the exception is checked,
    // not what the fields contain after it.
    EXPECT_THROW(vexa::AccumulateDisplacementStep(
                   step, settings, besideDeformation, besideInverse, 2, [] { throw std::runtime_error("remesh"); }),
                 std::runtime_error);
  }
}

TEST(LabelWarp, NearestLabelAtTheDisplacedPointAndZeroBeyondTheImage)
{
  LabelImageType::Pointer                           labels = MakeGrid(8, 6, 5);
  itk::ImageRegionIteratorWithIndex<LabelImageType> it(labels, labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // Labels run from 1 to 8 along x and are never 0, so a 0 in the result can only mean a point
    // beyond the image.
    it.Set(static_cast<unsigned char>(1 + it.GetIndex()[0]));
  }
  // 1.6 voxels along x: the label of x + 2 (nearest), 0 once that leaves the image.
  DisplacementFieldType::Pointer shift = MakeField(labels,
                                                   [](const itk::Point<double, 3> &)
                                                   {
                                                     VectorType v(0.0f);
                                                     v[0] = 1.6f;
                                                     return v;
                                                   });
  LabelImageType::Pointer        warped = vexa::WarpLabels(labels, shift);
  for (it.GoToBegin(); !it.IsAtEnd(); ++it)
  {
    const long x = it.GetIndex()[0];
    // From x = 5 the point is 6.6, nearest voxel 7, label 8. From x = 6 it is 7.6, past the
    // image's edge at 7.5, so the result is 0 and not the last label repeated.
    EXPECT_EQ(warped->GetPixel(it.GetIndex()), x + 2 < 8 ? 3 + x : 0) << it.GetIndex();
  }
}

} // namespace
