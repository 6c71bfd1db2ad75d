#include "warp/BSplinePrefilter.h"

#include <itkBSplineDecompositionImageFilter.h>
#include <itkImageRegionIterator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{

using vexa::CoefficientImageType;
using vexa::FloatImageType;

FloatImageType::Pointer
RandomImage(const FloatImageType::SizeType & size, unsigned int seed)
{
  auto image = FloatImageType::New();
  // A region that does not start at 0, as a cropped volume's.
  FloatImageType::IndexType start = { { 2, -1, 4 } };
  image->SetRegions(FloatImageType::RegionType(start, size));
  image->Allocate();
  std::mt19937                          random(seed);
  std::uniform_real_distribution<float> value(-40.0f, 40.0f);
  for (itk::ImageRegionIterator<FloatImageType> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(value(random));
  }
  return image;
}

// Lines of one voxel are skipped, lines shorter than the prefilter's horizon
// (18 voxels for the cubic pole) take the mirror sum, longer ones the
// truncated sum; every thread count must give ITK's bits.
TEST(CubicBSplineCoefficients, HaveTheBitsOfITKsDecompositionForAnyShapeAndThreadCount)
{
  const FloatImageType::SizeType sizes[] = { { { 7, 23, 5 } }, { { 1, 30, 9 } }, { { 19, 1, 17 } }, { { 2, 3, 1 } } };
  for (const FloatImageType::SizeType & size : sizes)
  {
    const FloatImageType::Pointer image = RandomImage(size, static_cast<unsigned int>(size[0] * 100 + size[1]));
    using DecompositionType = itk::BSplineDecompositionImageFilter<FloatImageType, CoefficientImageType>;
    auto itk = DecompositionType::New();
    itk->SetSplineOrder(3);
    itk->SetInput(image);
    itk->Update();
    const CoefficientImageType * expected = itk->GetOutput();
    for (unsigned int threads : { 1u, 2u, 5u })
    {
      SCOPED_TRACE(testing::Message() << "size " << size << ", " << threads << " threads");
      const CoefficientImageType::Pointer made = vexa::CubicBSplineCoefficients(image, threads);
      ASSERT_EQ(made->GetBufferedRegion(), expected->GetBufferedRegion());
      EXPECT_EQ(made->GetOrigin(), expected->GetOrigin());
      const std::size_t n = expected->GetBufferedRegion().GetNumberOfPixels();
      EXPECT_EQ(std::memcmp(made->GetBufferPointer(), expected->GetBufferPointer(), n * sizeof(double)), 0);
    }
  }
}

} // namespace
