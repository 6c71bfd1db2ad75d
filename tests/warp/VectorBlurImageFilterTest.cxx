/*
 * Runs the blur filter on small three-component fields and compares the result with a reference
 * that smooths each component by itself. MakeField supplies an allocated grid, the test fills the
 * voxels, and Blur runs the filter once and returns a detached result. Apart from the constant
 * field, which allows for rounding, comparisons with the reference are exact, so a change in the
 * order of floating-point operations can fail them. The closing tests cover refused input, the
 * default width, printing and an update without input.
 */
#include "warp/VectorBlurImageFilter.h"
#include "common/ImageTypes.h"
#include "support/ItkSmoothingReference.h"

#include <itkImageRegionIteratorWithIndex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace
{

using vexa::DisplacementFieldType;
using vexa::FloatImageType;
using BlurType = vexa::VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;

// The voxels are left uninitialised, so the caller must fill them before blurring. The three
// lengths differ, so a mix-up of axes shows in the results.
DisplacementFieldType::Pointer
MakeField(double spacing)
{
  auto                            field = DisplacementFieldType::New();
  DisplacementFieldType::SizeType size = { { 9, 8, 7 } };
  field->SetRegions(DisplacementFieldType::RegionType(size));
  DisplacementFieldType::SpacingType s;
  s.Fill(spacing);
  field->SetSpacing(s);
  field->Allocate();
  return field;
}

// Zero work units keeps the filter's own default. An exception from Update passes through to the
// caller, which the refusal test relies on.
DisplacementFieldType::Pointer
Blur(DisplacementFieldType * field, double width, unsigned int workUnits = 0)
{
  auto blur = BlurType::New();
  blur->SetInput(field);
  blur->SetKernelWidth(width);
  if (workUnits)
  {
    blur->SetNumberOfWorkUnits(workUnits);
  }
  blur->Update();
  DisplacementFieldType::Pointer out = blur->GetOutput();
  // Detaches the result from the filter, which is destroyed when this function returns.
  out->DisconnectPipeline();
  return out;
}

// Smoothing weights that sum to one reproduce a constant, up to the edges of the grid as well. The
// sum is rounded in float, hence a tolerance here instead of equality.
TEST(VectorBlurImageFilter, ConstantFieldIsUnchanged)
{
  auto                             field = MakeField(1.0);
  DisplacementFieldType::PixelType v;
  v[0] = 2.5f;
  v[1] = -1.0f;
  v[2] = 0.25f;
  field->FillBuffer(v);
  const auto out = Blur(field, 2.0);
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(out, out->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    for (unsigned int m = 0; m < 3; ++m)
    {
      EXPECT_NEAR(it.Get()[m], v[m], 1e-5) << it.GetIndex();
    }
  }
}

// Each component is the recursive Gaussian of that component alone, with the
// kernel width in millimetres (spacing 2 here); a pulse in one component
// leaves the others untouched.
TEST(VectorBlurImageFilter, SmoothsComponentsIndependently)
{
  auto field = MakeField(2.0);
  for (itk::ImageRegionIteratorWithIndex<DisplacementFieldType> it(field, field->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto &                     n = it.GetIndex();
    DisplacementFieldType::PixelType v;
    // The pulse sits in the middle of the 9 x 8 x 7 grid. Component 1 is a ramp along the second
    // axis from 0 to 3.5, and component 2 is zero, so leakage from either neighbour would show
    // there.
    v[0] = (n[0] == 4 && n[1] == 4 && n[2] == 3) ? 10.0f : 0.0f;
    v[1] = static_cast<float>(n[1]) * 0.5f;
    v[2] = 0.0f;
    it.Set(v);
  }
  const auto out = Blur(field, 3.0);

  const auto expected = vexa_test::ItkComponentBlur(field, 3.0);
  for (unsigned int m = 0; m < 3; ++m)
  {
    SCOPED_TRACE(m);
    for (itk::ImageRegionIteratorWithIndex<FloatImageType> it(expected[m], expected[m]->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      // Exact equality: the filter must perform the same float arithmetic as the reference, not
      // merely come close.
      EXPECT_EQ(out->GetPixel(it.GetIndex())[m], it.Get()) << it.GetIndex();
    }
  }
  // Agreement with the reference alone would also hold if both left the field as it was. The
  // centre of the pulse must have dropped below 10 while staying positive, which shows that
  // smoothing took place.
  EXPECT_GT(out->GetPixel({ { 4, 4, 3 } })[0], 0.0f);
  EXPECT_LT(out->GetPixel({ { 4, 4, 3 } })[0], 10.0f);
  EXPECT_EQ(out->GetPixel({ { 4, 4, 3 } })[2], 0.0f);

  // One work unit must give the same bytes as the default number, so the split of the work may not
  // influence the sums.
  const auto single = Blur(field, 3.0, 1);
  EXPECT_EQ(std::memcmp(single->GetBufferPointer(),
                        out->GetBufferPointer(),
                        out->GetBufferedRegion().GetNumberOfPixels() * sizeof(DisplacementFieldType::PixelType)),
            0);
}

// The component smoother's bits on fields with signed zeros and wide
// magnitudes, the shortest lines it takes, bundles of lines that do not fill
// up, anisotropic spacing and a rotated grid, for any number of work units.
TEST(VectorBlurImageFilter, MatchesComponentSmootherBitForBit)
{
  struct Case
  {
    const char * name;
    unsigned int size[3];
    double       spacing[3];
    double       width;
  };
  // The width is in the unit of the spacing, so its reach in voxels varies: 0.4 at spacing 2 is a
  // fifth of a voxel, 25 at spacing 1 is longer than every line of its grid, and 3 on the
  // anisotropic grid is about 4.3 voxels along the first axis but 1.2 along the last.
  const Case cases[] = {
    { "cube", { 9, 8, 7 }, { 1.0, 1.0, 1.0 }, 2.0 },
    { "shortest lines", { 4, 4, 4 }, { 1.0, 1.0, 1.0 }, 1.5 },
    { "anisotropic", { 17, 5, 11 }, { 0.7, 1.3, 2.5 }, 3.0 },
    { "narrow kernel", { 12, 19, 6 }, { 2.0, 2.0, 2.0 }, 0.4 },
    { "wide kernel", { 6, 10, 4 }, { 1.0, 1.0, 1.0 }, 25.0 },
  };
  // Each case draws from its own fixed seed, 5 to 9 in table order, so a failure can be repeated.
  // Inserting a case changes the data of those after it.
  unsigned int seed = 5;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto                            field = DisplacementFieldType::New();
    DisplacementFieldType::SizeType size = { { c.size[0], c.size[1], c.size[2] } };
    field->SetRegions(DisplacementFieldType::RegionType(size));
    DisplacementFieldType::SpacingType spacing;
    DisplacementFieldType::PointType   origin;
    for (unsigned int d = 0; d < 3; ++d)
    {
      spacing[d] = c.spacing[d];
      origin[d] = 1.25 - d;
    }
    DisplacementFieldType::DirectionType direction;
    direction.Fill(0.0);
    // The first index axis runs along physical z, the second along negative y and the third along
    // x. The determinant is 1, so this is a proper rotation that ITK can invert.
    direction[0][2] = 1.0;
    direction[1][1] = -1.0;
    direction[2][0] = 1.0;
    field->SetSpacing(spacing);
    field->SetOrigin(origin);
    field->SetDirection(direction);
    field->Allocate();
    std::mt19937 random(seed++);
    auto *       p = field->GetBufferPointer();
    for (std::size_t i = 0; i < field->GetBufferedRegion().GetNumberOfPixels(); ++i)
    {
      for (unsigned int m = 0; m < 3; ++m)
      {
        p[i][m] = vexa_test::SmoothingSample(random);
      }
    }

    const auto expected = vexa_test::ItkComponentBlur(field, c.width);
    // The reference is computed once per case and must match for every number of units, including
    // 8 units on a grid with only 4 slices along each axis.
    for (const unsigned int units : { 1u, 3u, 8u })
    {
      SCOPED_TRACE(units);
      const auto out = Blur(field, c.width, units);
      EXPECT_EQ(out->GetSpacing(), field->GetSpacing());
      EXPECT_EQ(out->GetOrigin(), field->GetOrigin());
      EXPECT_EQ(out->GetDirection(), field->GetDirection());
      // The loop below walks both raw buffers with one index, so it must not start unless the
      // regions agree.
      ASSERT_EQ(out->GetBufferedRegion(), field->GetLargestPossibleRegion());
      std::size_t differences = 0;
      for (std::size_t i = 0; i < out->GetBufferedRegion().GetNumberOfPixels(); ++i)
      {
        for (unsigned int m = 0; m < 3; ++m)
        {
          const float e = expected[m]->GetBufferPointer()[i];
          // Comparing bytes tells -0 from +0, which == would treat as equal. The counter is
          // incremented only for a mismatch, so the first one is reported in detail and the rest
          // are just counted.
          if (std::memcmp(&out->GetBufferPointer()[i][m], &e, sizeof(float)) != 0 && differences++ == 0)
          {
            ADD_FAILURE() << "voxel " << i << " component " << m << ": " << out->GetBufferPointer()[i][m]
                          << " instead of " << e;
          }
        }
      }
      EXPECT_EQ(differences, 0u);
    }
  }
}

// The smoother's limits hold: lines of fewer than four pixels and a kernel
// width that is not positive are refused.
TEST(VectorBlurImageFilter, RefusesShortLinesAndNonPositiveWidth)
{
  auto                            thin = DisplacementFieldType::New();
  // Only the second axis, with 3 pixels, is below the limit of 4, so one short axis is enough for
  // a refusal.
  DisplacementFieldType::SizeType size = { { 9, 3, 7 } };
  thin->SetRegions(DisplacementFieldType::RegionType(size));
  thin->Allocate(true);
  EXPECT_THROW(Blur(thin, 2.0), itk::ExceptionObject);
  // This grid is long enough on each axis, so the exceptions below come from the width alone. Zero
  // is the boundary value and is refused too.
  auto field = MakeField(1.0);
  field->FillBuffer(DisplacementFieldType::PixelType(1.0f));
  EXPECT_THROW(Blur(field, 0.0), itk::ExceptionObject);
  EXPECT_THROW(Blur(field, -1.0), itk::ExceptionObject);
}

TEST(VectorBlurImageFilter, NameDefaultsPrintAndMissingInput)
{
  auto blur = BlurType::New();
  EXPECT_STREQ(blur->GetNameOfClass(), "VectorBlurImageFilter");
  EXPECT_EQ(blur->GetKernelWidth(), 1.0);
  blur->SetKernelWidth(2.0);
  std::ostringstream print;
  blur->Print(print);
  // The newline in the searched text makes sure that the whole value is 2 and not the start of a
  // longer number.
  EXPECT_NE(print.str().find("Kernel width = 2\n"), std::string::npos) << print.str();
  // Without an input an update does nothing.
  EXPECT_NO_THROW(blur->Update());
  EXPECT_EQ(blur->GetOutput()->GetBufferedRegion().GetNumberOfPixels(), 0u);
}

} // namespace
