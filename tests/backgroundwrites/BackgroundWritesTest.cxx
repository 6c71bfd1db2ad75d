/*
 * Checks that a submitted write runs at once while no workers are set, and that otherwise Wait
 * gathers the writes and raises a failure. The worker count outlives a test, so tests that set one
 * hold a guard object that puts it back to zero; the first test relies on that state. Variables
 * captured by reference are destroyed before the guard, so Wait must return before the test ends.
 */
#include "common/BackgroundWrites.h"

#include <gtest/gtest.h>
#include <itkMetaDataObject.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace
{

using vexa::BackgroundWrites;

// Switches background writing off again however a test ends.
struct Workers
{
  explicit Workers(unsigned int n) { BackgroundWrites::SetNumberOfWorkers(n); }
  ~Workers() { BackgroundWrites::SetNumberOfWorkers(0); }
};

TEST(BackgroundWrites, OffRunsEachWriteBeforeSubmitReturns)
{
  int done = 0;
  BackgroundWrites::Submit([&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_THROW(BackgroundWrites::Submit([] { throw std::runtime_error("disk full"); }), std::runtime_error);
}

TEST(BackgroundWrites, WaitReturnsAfterEveryWriteAndRaisesTheFirstFailure)
{
  Workers          workers(3);
  std::atomic<int> done{ 0 };
  for (int k = 0; k < 6; ++k)
  {
    BackgroundWrites::Submit(
      [&, k]
      {
        // Even writes sleep 30 ms and odd ones 1 ms, so they do not finish in the order they were
        // submitted.
        std::this_thread::sleep_for(std::chrono::milliseconds(k % 2 == 0 ? 30 : 1));
        // Counted before the throw, so that failing writes also add to the expected six.
        ++done;
        if (k == 2 || k == 4)
        {
          throw std::runtime_error("write " + std::to_string(k) + " failed");
        }
      });
  }
  try
  {
    BackgroundWrites::Wait();
    ADD_FAILURE() << "no failure raised";
  }
  catch (const std::runtime_error & e)
  {
    // The first in submission order, not the first to finish.
    EXPECT_STREQ(e.what(), "write 2 failed");
  }
  EXPECT_EQ(done.load(), 6);
  // The failures were reported once.
  EXPECT_NO_THROW(BackgroundWrites::Wait());
}

TEST(BackgroundWrites, SharedPixelsKeepTheVolumeAliveAndTheHeader)
{
  Workers                          workers(2);
  vexa::FloatImageType::Pointer    image = vexa::FloatImageType::New();
  vexa::FloatImageType::RegionType region;
  region.SetSize({ { 3, 2, 2 } });
  image->SetRegions(region);
  image->Allocate();
  image->FillBuffer(2.5f);
  itk::EncapsulateMetaData<std::string>(image->GetMetaDataDictionary(), "origin-of", "reader");
  std::atomic<float> seen{ 0.0f };
  std::string        entry;
  BackgroundWrites::Submit(
    [&seen, &entry, view = vexa::ShareImagePixels(image.GetPointer())]
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Index 11 is the last of the 3 x 2 x 2 = 12 voxels.
      seen = view->GetBufferPointer()[11];
      itk::ExposeMetaData<std::string>(view->GetMetaDataDictionary(), "origin-of", entry);
    });
  // Drops the test's own reference while the write still sleeps, so only the view can keep the
  // pixels alive.
  image = nullptr;
  BackgroundWrites::Wait();
  EXPECT_EQ(seen.load(), 2.5f);
  EXPECT_EQ(entry, "reader");
}

} // namespace
