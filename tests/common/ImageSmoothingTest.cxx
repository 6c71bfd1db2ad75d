/*
 * Holds vexa::SmoothImage to the exact output of ITK's discrete Gaussian filter. For each case a
 * float and a label image are filled from fixed seeds, the reference is computed once for each,
 * and the smoothing is repeated under several thread counts. Geometry is compared first, then the
 * voxels byte by byte, so even a changed order of summation that alters rounding would fail.
 */
#include "common/ImageSmoothing.h"
#include "support/ItkSmoothingReference.h"

#include <itkMultiThreaderBase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{

using vexa::FloatImageType;
using vexa::LabelImageType;

struct SmoothingCase
{
  const char * name;
  unsigned int size[3];
  double       spacing[3];
  double       variance;
  // Nearly all voxels -0.0: the sums must start from +0.0 as the filter's do.
  bool negativeZeros = false;
};

// Borders on every side, kernels wider than the image, a single voxel
// across, and spacings that give each axis its own kernel.
const SmoothingCase Cases[] = {
  { "cube", { 9, 8, 7 }, { 1.0, 1.0, 1.0 }, 2.0 },
  { "narrow kernel", { 9, 8, 7 }, { 1.0, 1.0, 1.0 }, 0.5 },
  { "anisotropic", { 10, 7, 6 }, { 0.7, 1.3, 2.5 }, 2.0 },
  { "wider than the image", { 5, 4, 3 }, { 0.5, 0.5, 0.5 }, 8.0 },
  { "one slice", { 6, 5, 1 }, { 1.0, 1.0, 1.0 }, 2.0 },
  { "one row", { 11, 1, 1 }, { 1.0, 2.0, 3.0 }, 2.0 },
  { "one column", { 1, 1, 9 }, { 1.0, 1.0, 1.0 }, 2.0 },
  { "negative zeros", { 11, 9, 10 }, { 1.0, 1.0, 1.0 }, 0.5, true },
};

// The same case and seed give the same image.
template<typename TImage>
typename TImage::Pointer
MakeImage(const SmoothingCase & c, unsigned int seed)
{
  auto                         image = TImage::New();
  typename TImage::SizeType    size = { { c.size[0], c.size[1], c.size[2] } };
  typename TImage::SpacingType spacing;
  typename TImage::PointType   origin;
  for (unsigned int d = 0; d < 3; ++d)
  {
    spacing[d] = c.spacing[d];
    // The origin is (-3.5, -2.5, -1.5), away from zero so that a result which drops it is noticed.
    origin[d] = -3.5 + d;
  }
  typename TImage::DirectionType direction;
  // A quarter turn in the plane of the first two axes: a valid direction that differs from the
  // identity, so losing it shows.
  direction.Fill(0.0);
  direction[0][1] = 1.0;
  direction[1][0] = -1.0;
  direction[2][2] = 1.0;
  image->SetRegions(typename TImage::RegionType(size));
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  image->Allocate();
  std::mt19937 random(seed);
  auto *       p = image->GetBufferPointer();
  for (std::size_t i = 0; i < image->GetBufferedRegion().GetNumberOfPixels(); ++i)
  {
    // Only float images can hold -0.0, so negativeZeros has no effect on labels, which take values
    // from 0 to 5.
    if constexpr (std::is_same_v<typename TImage::PixelType, float>)
    {
      // Voxels 3, 100, 197 and so on are 1, the rest -0.0. A sum of -0.0 terms stays -0.0 unless
      // it starts from +0.0, so the sign bit reveals the starting value.
      p[i] = c.negativeZeros ? (i % 97 == 3 ? 1.0f : -0.0f) : vexa_test::SmoothingSample(random);
    }
    else
    {
      p[i] = static_cast<typename TImage::PixelType>(random() % 6);
    }
  }
  return image;
}

void
ExpectSameImage(const FloatImageType * expected, const FloatImageType * actual)
{
  // These two must hold before the buffers are read, since the comparison below takes the expected
  // voxel count from both.
  ASSERT_EQ(actual->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  ASSERT_EQ(actual->GetBufferedRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(actual->GetSpacing(), expected->GetSpacing());
  EXPECT_EQ(actual->GetOrigin(), expected->GetOrigin());
  EXPECT_EQ(actual->GetDirection(), expected->GetDirection());
  const std::size_t count = expected->GetBufferedRegion().GetNumberOfPixels();
  const float *     e = expected->GetBufferPointer();
  const float *     a = actual->GetBufferPointer();
  // Comparing bytes tells -0.0 from +0.0, which == would treat as equal. The loop after it only
  // finds the first differing voxel for the message.
  EXPECT_EQ(std::memcmp(e, a, count * sizeof(float)), 0);
  for (std::size_t i = 0; i < count; ++i)
  {
    if (std::memcmp(&e[i], &a[i], sizeof(float)) != 0)
    {
      ADD_FAILURE() << "first difference at voxel " << i << ": " << a[i] << " instead of " << e[i];
      break;
    }
  }
}

// The same bits as the filter it stands for, for both input types and any
// thread count.
TEST(ImageSmoothing, MatchesDiscreteGaussianFilterBitForBit)
{
  // The thread count is a process-wide default, saved here and put back at the end. A failed
  // ASSERT in ExpectSameImage leaves only that function, so the restore is still reached.
  const int    threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  unsigned int seed = 1;
  for (const SmoothingCase & c : Cases)
  {
    SCOPED_TRACE(c.name);
    // Each image takes the next seed, so no two share their random data.
    const auto floats = MakeImage<FloatImageType>(c, seed++);
    const auto labels = MakeImage<LabelImageType>(c, seed++);
    // Computed before the thread count is changed, so every count is measured against one
    // reference.
    const auto floatReference = vexa_test::ItkDiscreteGaussian(floats.GetPointer(), c.variance);
    const auto labelReference = vexa_test::ItkDiscreteGaussian(labels.GetPointer(), c.variance);
    for (const int t : { 1, 3, 7 })
    {
      SCOPED_TRACE(t);
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(t);
      ExpectSameImage(floatReference, vexa::SmoothImage(floats.GetPointer(), c.variance));
      ExpectSameImage(labelReference, vexa::SmoothImage(labels.GetPointer(), c.variance));
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
}

} // namespace
