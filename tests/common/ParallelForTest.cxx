/*
 * Checks the parallel loop and the single background task by counting: each body marks the indices
 * it was given, and the totals show whether any was lost or repeated. Exceptions are thrown inside
 * workers and in the caller to see that errors arrive and that nobody returns while work is still
 * running. The final tests cover the thread count rule and the comparison and description of image
 * grids.
 */
#include "common/ParallelFor.h"
#include "common/GridCheck.h"
#include "common/ImageTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

TEST(ParallelFor, CoversEachIndexOnceForAnyThreadCount)
{
  // 0 is a valid request too, and 64 is more threads than the 47 indices in the range.
  for (unsigned int threads : { 0u, 1u, 2u, 3u, 7u, 64u })
  {
    SCOPED_TRACE(threads);
    std::vector<int> hits(50, 0);
    vexa::ParallelFor(threads,
                      3,
                      50,
                      [&](std::size_t b, std::size_t e, unsigned int)
                      {
                        for (std::size_t i = b; i < e; ++i)
                        {
                          // Plain ints are enough, because the chunks must not overlap and so each
                          // element has one writer.
                          ++hits[i];
                        }
                      });
    for (std::size_t i = 0; i < hits.size(); ++i)
    {
      // The range starts at 3, so the first three entries must stay untouched.
      EXPECT_EQ(hits[i], i < 3 ? 0 : 1) << i;
    }
  }
}

TEST(ParallelFor, RethrowsWorkerErrorsAfterJoining)
{
  std::atomic<int> finished{ 0 };
  // Four indices on four threads make chunks of one, so exactly one body starts at 2 and throws.
  EXPECT_THROW(vexa::ParallelFor(4,
                                 0,
                                 4,
                                 [&](std::size_t b, std::size_t, unsigned int)
                                 {
                                   if (b == 2)
                                   {
                                     throw std::runtime_error("worker failed");
                                   }
                                   ++finished;
                                 }),
               std::runtime_error);
  // The other three bodies have all finished by the time the error reaches the caller; a count
  // below 3 would mean the call returned or gave up early.
  EXPECT_EQ(finished.load(), 3);
}

// The workers persist between calls: a body that itself calls ParallelFor,
// and several threads calling at once, must neither deadlock nor lose or
// repeat an index, however the chunks land on the workers.
TEST(ParallelFor, NestedAndConcurrentCallsCoverEachIndexOnce)
{
  constexpr std::size_t outer = 9;
  constexpr std::size_t inner = 37;
  auto                  nested = [&](std::vector<std::atomic<int>> & hits)
  {
    vexa::ParallelFor(5,
                      0,
                      outer,
                      [&](std::size_t b, std::size_t e, unsigned int)
                      {
                        for (std::size_t i = b; i < e; ++i)
                        {
                          // i is captured by value and the rest by reference; the outer call waits
                          // for the inner one, so these references stay valid.
                          vexa::ParallelFor(3,
                                            0,
                                            inner,
                                            [&, i](std::size_t ib, std::size_t ie, unsigned int)
                                            {
                                              // A slow chunk, so that callers
                                              // also wait asleep.
                                              if (i == 0 && ib == 0)
                                              {
                                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                              }
                                              for (std::size_t j = ib; j < ie; ++j)
                                              {
                                                // Each pair has its own counter: i = 2 and j = 5
                                                // give 2 * 37 + 5 = 79, out of 333.
                                                ++hits[i * inner + j];
                                              }
                                            });
                        }
                      });
  };
  std::vector<std::vector<std::atomic<int>>> hits;
  for (int caller = 0; caller < 4; ++caller)
  {
    // Atomics can be neither copied nor moved, so each vector is built in place at its full size.
    hits.emplace_back(outer * inner);
  }
  for (int round = 0; round < 20; ++round)
  {
    std::vector<std::thread> callers;
    for (auto & h : hits)
    {
      // Each caller counts in its own vector, so a failure names the call that lost or repeated an
      // index.
      callers.emplace_back([&] { nested(h); });
    }
    // Destroying a joinable std::thread ends the process, so all are joined before callers goes
    // out of scope.
    for (std::thread & t : callers)
    {
      t.join();
    }
  }
  for (std::size_t c = 0; c < hits.size(); ++c)
  {
    for (std::size_t k = 0; k < outer * inner; ++k)
    {
      // The counters are not reset between rounds, so 20 rounds of one visit each add up to 20.
      ASSERT_EQ(hits[c][k].load(), 20) << "caller " << c << ", index " << k;
    }
  }
}

TEST(ConcurrentTask, JoinRethrowsAndUnwindingWaitsForTheTask)
{
  std::atomic<bool>    ran{ false };
  vexa::ConcurrentTask failing(
    [&]
    {
      ran = true;
      throw std::runtime_error("task failed");
    });
  // The exception is held by the task and thrown in the thread that calls Join.
  EXPECT_THROW(failing.Join(), std::runtime_error);
  EXPECT_TRUE(ran.load());
  EXPECT_NO_THROW(failing.Join()) << "the error is reported once";

  // A caller that leaves by an exception must not leave the task running on
  // its data, nor end the process by destroying a joinable thread.
  std::atomic<bool> finished{ false };
  try
  {
    vexa::ConcurrentTask task(
      [&]
      {
        // The delay makes it likely that the task is still running when the caller throws, so a
        // destructor that did not wait would leave finished false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
      });
    throw std::logic_error("caller failed");
  }
  catch (const std::logic_error &)
  {
  }
  EXPECT_TRUE(finished.load());
}

TEST(ParallelFor, ThreadCountRule)
{
  // One thread is raised to the minimum of two and larger requests are kept. For 0 the result may
  // depend on the machine, so only the lower bound is checked.
  EXPECT_EQ(vexa::ResolveThreadCount(1), 2u);
  EXPECT_EQ(vexa::ResolveThreadCount(2), 2u);
  EXPECT_EQ(vexa::ResolveThreadCount(5), 5u);
  EXPECT_GE(vexa::ResolveThreadCount(0), 2u);
}

// Sets the geometry only. No pixel buffer is allocated, so the result serves for grid comparisons
// but its voxels must not be read.
vexa::FloatImageType::Pointer
MakeImage(unsigned int nx, double spacing, double originX)
{
  auto                              image = vexa::FloatImageType::New();
  vexa::FloatImageType::RegionType  region;
  vexa::FloatImageType::SizeType    size = { { nx, 4, 5 } };
  vexa::FloatImageType::SpacingType sp;
  vexa::FloatImageType::PointType   origin;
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
  // Mirrors the first axis and leaves size, spacing and origin equal, so the direction alone
  // decides this case.
  direction(0, 0) = -1.0;
  flipped->SetDirection(direction);
  struct Case
  {
    const char *                  name;
    vexa::FloatImageType::Pointer other;
    bool                          same;
  };
  // Each entry differs from the reference in one property. An origin off by 1e-6 at spacing 1
  // passes as rounding, while a shift of 1.0, a whole voxel, does not.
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
  // The direction is printed row by row, with semicolons between the rows.
  EXPECT_EQ(vexa::DescribeGrid(reference),
            "3x4x5 voxels, spacing (1, 1, 1), origin (0, 0, 0), direction (1 0 0; 0 1 0; 0 0 1)");
}

} // namespace
