/*
 * Checks distance maps byte for byte against ITK's Danielsson filters on small synthetic label
 * images. A table of cases supplies sizes, spacings and voxel functions; these become images, pass
 * through both implementations, and the float maps are compared by region, spacing, origin and raw
 * voxel bytes. The parameterised test repeats this for several thread counts, while the others
 * cover several masks in one call and the reuse of maps between calls. Kept maps and their counter
 * outlive a single call, so the reuse test releases the maps before and after its work.
 */
#include "common/DanielssonDistanceMap.h"
#include "support/ItkDistanceReference.h"

#include <gtest/gtest.h>

#include <itkSignedDanielssonDistanceMapImageFilter.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace
{

using vexa::DanielssonDistanceMap;
using vexa::FloatImageType;
using vexa::LabelImageType;

// One synthetic image: grid size and spacing in x, y, z order, and a function giving the voxel
// value at zero-based grid coordinates. The name becomes part of a test name, so it must be unique
// and hold just letters, digits or underscores.
struct Case
{
  std::string                                                            name;
  unsigned int                                                           size[3];
  double                                                                 spacing[3];
  std::function<unsigned char(unsigned int, unsigned int, unsigned int)> value;
};

// Blobs with ragged edges, so that ties and the method's propagation errors
// occur, plus the degenerate masks: empty, full, one voxel, touching the
// border, flat grids and values other than 0 and 1.
std::vector<Case>
Cases()
{
  // The fixed seed makes repeated calls of Cases() in one run give the same image. A grid using
  // this function may span at most 40 voxels per axis; beyond that the lookup would wrap into
  // another row or leave the table.
  auto noisy = [](unsigned int seed, double fill)
  {
    // Shared ownership keeps the table alive after this lambda returns, and copies of the
    // std::function inside a Case then point to one table instead of duplicating 64000 values.
    auto         table = std::make_shared<std::vector<unsigned char>>(40 * 40 * 40);
    std::mt19937 random(seed);
    for (auto & v : *table)
    {
      v = std::uniform_real_distribution<double>(0.0, 1.0)(random) < fill ? 1 : 0;
    }
    return [table](unsigned int x, unsigned int y, unsigned int z) { return (*table)[x + 40 * (y + 40 * z)]; };
  };
  // An ellipsoid in voxel units, whatever the spacing: the weights 1.7 and 0.6 shorten it along y
  // and lengthen it along z. With r = 6.3, r² is 39.69, so offsets up to 6 in x, 4 in y and 8 in z
  // lie inside. The parameters are captured by value because the result outlives this call.
  auto ball = [](double cx, double cy, double cz, double r)
  {
    return [=](unsigned int x, unsigned int y, unsigned int z) -> unsigned char
    {
      const double dx = x - cx, dy = y - cy, dz = z - cz;
      return dx * dx + 1.7 * dy * dy + 0.6 * dz * dz < r * r ? 1 : 0;
    };
  };
  return {
    { "ball", { 23, 19, 17 }, { 1, 1, 1 }, ball(11, 9, 8, 6.3) },
    { "ballAnisotropic", { 23, 19, 17 }, { 0.7, 1.3, 2.1 }, ball(9, 10, 7, 5.1) },
    { "ballAtBorder", { 20, 18, 16 }, { 1, 1, 1.5 }, ball(1, 17, 3, 7.2) },
    { "sparseNoise", { 21, 22, 13 }, { 1.1, 0.9, 1.0 }, noisy(3, 0.02) },
    { "denseNoise", { 17, 15, 19 }, { 1, 1, 1 }, noisy(5, 0.6) },
    { "oneVoxel",
      { 12, 13, 11 },
      { 1, 2, 1 },
      [](unsigned int x, unsigned int y, unsigned int z) -> unsigned char { return x == 4 && y == 9 && z == 2; } },
    { "empty", { 9, 8, 7 }, { 1, 1, 1 }, [](unsigned int, unsigned int, unsigned int) -> unsigned char { return 0; } },
    { "full", { 9, 8, 7 }, { 1, 1, 1 }, [](unsigned int, unsigned int, unsigned int) -> unsigned char { return 1; } },
    { "flatZ", { 25, 21, 1 }, { 1, 1, 1 }, ball(12, 10, 0, 7.5) },
    { "lineX",
      { 30, 1, 1 },
      { 0.5, 1, 1 },
      [](unsigned int x, unsigned int, unsigned int) -> unsigned char { return x == 7 || x == 21; } },
    { "otherValues",
      { 16, 17, 15 },
      { 1, 1, 1 },
      [](unsigned int x, unsigned int y, unsigned int z) -> unsigned char
      {
        // The tests apply in order: (0, 0, 0) gives 254, (9, 0, 0) fails the first and gives 255,
        // (10, 0, 0) fails both and gives 3 because x > 8, and (1, 0, 0) gives 0.
        return static_cast<unsigned char>(((x * 7 + y * 3 + z) % 11 == 0) ? 254
                                                                          : ((x + y) % 9 == 0 ? 255 : (x > 8 ? 3 : 0)));
      } },
  };
}

// Builds the input on a grid whose start index and origin are both non-zero, so code that assumes
// index (0, 0, 0) or a zero origin shows up as a difference.
LabelImageType::Pointer
MakeImage(const Case & c)
{
  LabelImageType::Pointer    image = LabelImageType::New();
  LabelImageType::RegionType region;
  region.SetIndex({ { 3, -2, 5 } });
  region.SetSize({ { c.size[0], c.size[1], c.size[2] } });
  image->SetRegions(region);
  image->SetSpacing(c.spacing);
  const double origin[3] = { -4.0, 2.5, 10.0 };
  image->SetOrigin(origin);
  image->Allocate();
  // The buffer starts at the region's first voxel whatever its index, and x runs fastest, so the
  // loops must nest z, y, x for the running pointer to match the coordinates passed to the value
  // function.
  unsigned char * p = image->GetBufferPointer();
  for (unsigned int z = 0; z < c.size[2]; ++z)
  {
    for (unsigned int y = 0; y < c.size[1]; ++y)
    {
      for (unsigned int x = 0; x < c.size[0]; ++x)
      {
        *p++ = c.value(x, y, z);
      }
    }
  }
  return image;
}

using vexa_test::ItkSigned;
using vexa_test::ItkSignedOfMask;
using vexa_test::ItkUnsigned;

// Compares bits, not numbers: 0.0 and -0.0 count as different, and a NaN equals another with the
// same bits. The return type must stay void because ASSERT_EQ returns from the function.
void
ExpectSameBytes(const FloatImageType * expected, const FloatImageType * actual)
{
  // Fatal, because the loop below reads both buffers with the voxel count of the expected map. The
  // return leaves just this helper; the calling test goes on.
  ASSERT_EQ(expected->GetLargestPossibleRegion(), actual->GetLargestPossibleRegion());
  EXPECT_EQ(expected->GetSpacing(), actual->GetSpacing());
  EXPECT_EQ(expected->GetOrigin(), actual->GetOrigin());
  const std::size_t voxels = expected->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *     e = expected->GetBufferPointer();
  const float *     a = actual->GetBufferPointer();
  std::size_t       differing = 0;
  std::size_t       first = voxels;
  for (std::size_t v = 0; v < voxels; ++v)
  {
    if (std::memcmp(e + v, a + v, sizeof(float)) != 0)
    {
      first = differing++ == 0 ? v : first;
    }
  }
  // GoogleTest evaluates the streamed message just on failure, so e[first] is not read while first
  // still equals voxels, one past the end.
  EXPECT_EQ(differing, 0u) << "first at voxel " << first << ": " << e[first] << " expected, " << a[first];
}

class DanielssonAgainstItk : public ::testing::TestWithParam<Case>
{
};

// The ITK references are computed once per case and serve the three thread counts, so a result
// that depends on how the work is split fails against the same bytes.
TEST_P(DanielssonAgainstItk, SameBytesForAnyThreadCount)
{
  const LabelImageType::Pointer input = MakeImage(GetParam());
  const auto                    unsignedItk = ItkUnsigned(input);
  const auto                    signedItk = ItkSigned(input);
  // The 0/1 mask of the non-zero voxels, as the mass-effect maps use it.
  const LabelImageType::Pointer mask =
    DanielssonDistanceMap::MakeMasks(input, { [](unsigned char v) { return v != 0; } }, 2)[0];
  const auto signedOfMaskItk = ItkSignedOfMask(mask);
  for (unsigned int threads : { 1u, 2u, 5u })
  {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ExpectSameBytes(unsignedItk, DanielssonDistanceMap::Unsigned(input, threads));
    ExpectSameBytes(signedItk, DanielssonDistanceMap::SignedLikeITK(input, threads));
    ExpectSameBytes(signedOfMaskItk, DanielssonDistanceMap::SignedOfMaskImages({ mask }, threads)[0]);
  }
}

// Cases are listed by name rather than by number, so a failing mask can be read off the test name.
INSTANTIATE_TEST_SUITE_P(Masks,
                         DanielssonAgainstItk,
                         ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> & c) { return c.param.name; });

TEST(DanielssonDistanceMap, SeveralMasksAtOnceMatchOneAtATime)
{
  // Entry 3 is the sparse noise; the cases are picked by position, so inserting one before it
  // changes what this test covers.
  const LabelImageType::Pointer                         labels = MakeImage(Cases()[3]);
  const std::vector<std::function<bool(unsigned char)>> select = { [](unsigned char v) { return v != 0; },
                                                                   [](unsigned char v) { return v == 0; },
                                                                   [](unsigned char) { return false; } };
  // The three masks are the noise, its complement and an empty one. Computing them in one call
  // must not let one mask's sweep affect another's, and results must come back in the order of the
  // selectors.
  const auto together = DanielssonDistanceMap::SignedOfMasks(labels, select, 4);
  ASSERT_EQ(together.size(), 3u);
  for (std::size_t m = 0; m < select.size(); ++m)
  {
    SCOPED_TRACE("mask " + std::to_string(m));
    ExpectSameBytes(ItkSignedOfMask(DanielssonDistanceMap::MakeMasks(labels, { select[m] }, 1)[0]), together[m]);
  }
}

// The maps the mass-effect model asks for, each against ITK's signed filter
// run on a mask of its own: a brain-like blob with a hole, a small second
// object, and a label no voxel has.
TEST(DanielssonDistanceMap, LabelMasksMatchItksSignedFilter)
{
  // The ellipsoid has half axes 6, 5 and 4 around (8, 6, 5), with label 3 in its core and 1 around
  // it. The voxel (15, 1, 1) has r2 = 49/36 + 1 + 1, about 3.36, so label 5 lies apart from the
  // blob.
  auto blob = [](unsigned int x, unsigned int y, unsigned int z) -> unsigned char
  {
    const double r2 = (x - 8.0) * (x - 8.0) / 36.0 + (y - 6.0) * (y - 6.0) / 25.0 + (z - 5.0) * (z - 5.0) / 16.0;
    if (x == 15 && y == 1 && z == 1)
    {
      return 5;
    }
    if (r2 > 1)
    {
      return 0;
    }
    return r2 < 0.1 ? 3 : 1;
  };
  const Case                                            brain = { "blob", { 17, 13, 11 }, { 1.0, 1.5, 2.0 }, blob };
  const LabelImageType::Pointer                         labels = MakeImage(brain);
  const std::vector<std::function<bool(unsigned char)>> select = { [](unsigned char l) { return l != 0; },
                                                                   [](unsigned char l) { return l == 3; },
                                                                   [](unsigned char l) { return l == 5; },
                                                                   [](unsigned char l) { return l == 7; } };
  const auto                                            maps = DanielssonDistanceMap::SignedOfMasks(labels, select, 2);
  ASSERT_EQ(maps.size(), select.size());
  for (std::size_t m = 0; m < select.size(); ++m)
  {
    SCOPED_TRACE("mask " + std::to_string(m));
    // The copy keeps size and spacing and replaces just the voxel function, so the reference mask
    // is made without MakeMasks. The lambda captures by reference, which holds because MakeImage
    // evaluates it within this iteration.
    Case masked = brain;
    masked.value = [&](unsigned int x, unsigned int y, unsigned int z) -> unsigned char
    { return select[m](blob(x, y, z)) ? 1 : 0; };
    using FilterType = itk::SignedDanielssonDistanceMapImageFilter<LabelImageType, FloatImageType>;
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(MakeImage(masked));
    // Distances are negative inside the mask, unsquared and in physical units; the maps under test
    // must follow the same three conventions to match.
    filter->SetInsideIsPositive(false);
    filter->SetSquaredDistance(false);
    filter->SetUseImageSpacing(true);
    filter->Update();
    ExpectSameBytes(filter->GetOutput(), maps[m]);
  }
}

// A mask that did not change between two calls takes the kept map; one
// that changed is swept again, and the kept maps follow the last call.
TEST(DanielssonDistanceMap, UnchangedMasksReuseTheLastCallsMaps)
{
  // Maps kept from earlier tests could match these masks, so the cache is emptied first.
  DanielssonDistanceMap::ReleaseCache();
  const LabelImageType::Pointer                         labels = MakeImage(Cases()[3]);
  const std::vector<std::function<bool(unsigned char)>> select = { [](unsigned char v) { return v != 0; },
                                                                   [](unsigned char v) { return v == 0; } };
  const auto                                            first = DanielssonDistanceMap::SignedOfMasks(labels, select, 2);
  // The counter accumulates over calls and is not reset by ReleaseCache, so the checks below use
  // differences from this value.
  const unsigned int                                    before = DanielssonDistanceMap::GetNumberOfReusedMaps();

  const LabelImageType::Pointer changed = MakeImage(Cases()[3]);
  // Flips one voxel between zero and non-zero. Offset 100 in the 21 x 22 slices is x = 16, y = 4,
  // z = 0.
  changed->GetBufferPointer()[100] = changed->GetBufferPointer()[100] ? 0 : 1;
  // The first mask changed with the voxel; the second is all zeros.
  const std::vector<std::function<bool(unsigned char)>> again = { select[0], [](unsigned char) { return false; } };
  const auto second = DanielssonDistanceMap::SignedOfMasks(changed, again, 2);
  EXPECT_EQ(DanielssonDistanceMap::GetNumberOfReusedMaps(), before);
  ExpectSameBytes(ItkSignedOfMask(DanielssonDistanceMap::MakeMasks(changed, { again[0] }, 1)[0]), second[0]);

  // Both masks equal those of the previous call, so the count rises by two and the very same image
  // objects come back. The different last argument shows that it plays no part in the match.
  const auto third = DanielssonDistanceMap::SignedOfMasks(changed, again, 3);
  EXPECT_EQ(DanielssonDistanceMap::GetNumberOfReusedMaps(), before + 2);
  EXPECT_EQ(third[0].GetPointer(), second[0].GetPointer());
  EXPECT_EQ(third[1].GetPointer(), second[1].GetPointer());

  // After the release the same masks are computed anew: the count stays put, yet the bytes agree
  // with the earlier map, which the vector second still holds.
  DanielssonDistanceMap::ReleaseCache();
  const auto fourth = DanielssonDistanceMap::SignedOfMasks(changed, again, 2);
  EXPECT_EQ(DanielssonDistanceMap::GetNumberOfReusedMaps(), before + 2);
  ExpectSameBytes(second[1], fourth[1]);
  DanielssonDistanceMap::ReleaseCache();
}

} // namespace
