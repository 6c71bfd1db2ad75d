#include "common/GridCheck.h"
#include "common/ImageTypes.h"
#include "common/ParallelFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

TEST(ParallelFor, CoversEachIndexOnceForAnyThreadCount)
{
  for (unsigned int threads : { 0u, 1u, 2u, 3u, 7u, 64u })
  {
    SCOPED_TRACE(threads);
    std::vector<int> hits(50, 0);
    vexa::ParallelFor(threads, 3, 50, [&](std::size_t b, std::size_t e, unsigned int) {
      for (std::size_t i = b; i < e; ++i)
      {
        ++hits[i];
      }
    });
    for (std::size_t i = 0; i < hits.size(); ++i)
    {
      EXPECT_EQ(hits[i], i < 3 ? 0 : 1) << i;
    }
  }
}

TEST(ParallelFor, RethrowsWorkerErrorsAfterJoining)
{
  std::atomic<int> finished{ 0 };
  EXPECT_THROW(vexa::ParallelFor(4, 0, 4,
                                 [&](std::size_t b, std::size_t, unsigned int) {
                                   if (b == 2)
                                   {
                                     throw std::runtime_error("worker failed");
                                   }
                                   ++finished;
                                 }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 3);
}

// Calls nested in a body, and calls from several threads at once, cannot
// share the long-lived workers; each must still cover its range exactly once
// and return (a wrong hand-over deadlocks or drops chunks).
TEST(ParallelFor, NestedAndConcurrentCallsEachCoverTheirRange)
{
  constexpr std::size_t outer = 6, inner = 40, rounds = 50;
  std::vector<std::atomic<int>> hits(outer * inner);
  for (std::atomic<int> & h : hits)
  {
    h = 0;
  }
  std::vector<std::thread> callers;
  for (unsigned int t = 0; t < 3; ++t)
  {
    callers.emplace_back(
      [&]
      {
        for (std::size_t r = 0; r < rounds; ++r)
        {
          vexa::ParallelFor(3, 0, outer, [&](std::size_t b, std::size_t e, unsigned int) {
            for (std::size_t o = b; o < e; ++o)
            {
              vexa::ParallelFor(4, 0, inner, [&](std::size_t ib, std::size_t ie, unsigned int) {
                for (std::size_t i = ib; i < ie; ++i)
                {
                  ++hits[o * inner + i];
                }
              });
            }
          });
        }
      });
  }
  for (std::thread & c : callers)
  {
    c.join();
  }
  for (std::size_t i = 0; i < hits.size(); ++i)
  {
    EXPECT_EQ(hits[i].load(), int(3 * rounds)) << i;
  }
  // Back on one thread, calls of growing and shrinking width reuse the workers.
  for (unsigned int threads : { 2u, 9u, 3u, 12u, 2u })
  {
    std::vector<int> once(100, 0);
    vexa::ParallelFor(threads, 0, 100, [&](std::size_t b, std::size_t e, unsigned int) {
      for (std::size_t i = b; i < e; ++i)
      {
        ++once[i];
      }
    });
    EXPECT_EQ(std::count(once.begin(), once.end(), 1), 100) << threads << " threads";
  }
}

TEST(ParallelFor, ThreadCountRule)
{
  EXPECT_EQ(vexa::ResolveThreadCount(1), 2u);
  EXPECT_EQ(vexa::ResolveThreadCount(2), 2u);
  EXPECT_EQ(vexa::ResolveThreadCount(5), 5u);
  EXPECT_GE(vexa::ResolveThreadCount(0), 2u);
}

vexa::FloatImageType::Pointer
MakeImage(unsigned int nx, double spacing, double originX)
{
  auto                                image = vexa::FloatImageType::New();
  vexa::FloatImageType::RegionType    region;
  vexa::FloatImageType::SizeType      size = { { nx, 4, 5 } };
  vexa::FloatImageType::SpacingType   sp;
  vexa::FloatImageType::PointType     origin;
  sp.Fill(spacing);
  origin.Fill(0.0);
  origin[0] = originX;
  region.SetSize(size);
  image->SetRegions(region);
  image->SetSpacing(sp);
  image->SetOrigin(origin);
  return image;
}

TEST(GridCheck, ComparesSizeSpacingOriginDirection)
{
  auto reference = MakeImage(3, 1.0, 0.0);
  auto flipped = MakeImage(3, 1.0, 0.0);
  auto direction = flipped->GetDirection();
  direction(0, 0) = -1.0;
  flipped->SetDirection(direction);
  struct Case
  {
    const char *                  name;
    vexa::FloatImageType::Pointer other;
    bool                          same;
  };
  const Case cases[] = {
    { "identical", MakeImage(3, 1.0, 0.0), true },
    { "size", MakeImage(4, 1.0, 0.0), false },
    { "spacing", MakeImage(3, 2.0, 0.0), false },
    { "origin shifted one voxel", MakeImage(3, 1.0, 1.0), false },
    { "origin within rounding", MakeImage(3, 1.0, 1e-6), true },
    { "direction", flipped, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa::SameGrid(reference, c.other), c.same);
  }
  EXPECT_EQ(vexa::DescribeGrid(reference),
            "3x4x5 voxels, spacing (1, 1, 1), origin (0, 0, 0), direction (1 0 0; 0 1 0; 0 0 1)");
}

} // namespace
