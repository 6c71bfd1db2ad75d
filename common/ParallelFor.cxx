#include "common/ParallelFor.h"

#include <itkMultiThreaderBase.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vexa
{

unsigned int
ResolveThreadCount(unsigned int configured)
{
  unsigned int threads = configured;
  if (threads == 0)
  {
    threads = (itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() / 4) * 3;
  }
  return threads < 2 ? 2 : threads;
}

namespace detail
{

namespace
{

// Workers are started on demand, up to one fewer than the most chunks any
// call has asked for, and stay until the process ends. Jobs wait in arrival
// order while they have chunks to claim. A worker that finds nothing spins a
// little before it sleeps: the solvers issue loops a few tens of
// microseconds apart, and waking a sleeping thread costs more than that.
class WorkerPool
{
public:
  static WorkerPool &
  Instance()
  {
    // Never destroyed: workers may still sleep on the lock when static
    // destructors run at exit, and nothing is left for them to do then.
    static WorkerPool * pool = new WorkerPool;
    return *pool;
  }

  void
  Run(ParallelJob & job)
  {
    job.nextChunk.store(0, std::memory_order_relaxed);
    job.unfinished.store(job.chunks, std::memory_order_relaxed);
    job.visitors.store(0, std::memory_order_relaxed);
    job.callerAsleep.store(false, std::memory_order_relaxed);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      for (; m_Workers + 1 < job.chunks; ++m_Workers)
      {
        std::thread([this] { this->Work(); }).detach();
      }
      m_Queue.push_back(&job);
      m_Queued.fetch_add(1, std::memory_order_release);
      wake = m_Sleeping > 0;
    }
    if (wake)
    {
      m_Work.notify_all();
    }
    // The caller works on its own job only, so that it returns as soon as the
    // job is done rather than after some other caller's chunk.
    RunChunks(job);
    Dequeue(job);
    // Chunks of near-equal length end close together, so the wait is spun
    // first; a longer one sleeps until the last chunk's worker says so,
    // rather than take a core from the workers still running.
    for (unsigned int spin = 0; spin < SpinRounds && job.unfinished.load(std::memory_order_acquire) != 0; ++spin)
    {
      Pause(spin);
    }
    if (job.unfinished.load(std::memory_order_acquire) != 0)
    {
      std::unique_lock<std::mutex> lock(m_Mutex);
      job.callerAsleep.store(true);
      m_Done.wait(lock, [&] { return job.unfinished.load() == 0; });
    }
    // A worker may still be on its way out of the job, past its last chunk.
    for (unsigned int spin = 0; job.visitors.load(std::memory_order_acquire) != 0; ++spin)
    {
      Pause(spin);
    }
  }

private:
  static void
  Pause(unsigned int spin)
  {
    if (spin < SpinRounds)
    {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    else
    {
      std::this_thread::yield();
    }
  }

  // Claims and runs the job's chunks until none is left to claim.
  void
  RunChunks(ParallelJob & job)
  {
    for (;;)
    {
      const std::size_t chunk = job.nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= job.chunks)
      {
        return;
      }
      const std::size_t begin = job.first + job.count * chunk / job.chunks;
      const std::size_t end = job.first + job.count * (chunk + 1) / job.chunks;
      try
      {
        job.run(job.body, begin, end, static_cast<unsigned int>(chunk));
      }
      catch (...)
      {
        job.errors[chunk] = std::current_exception();
      }
      // Both sides order their flag and the count sequentially, so either
      // the caller sees the count at zero or the last worker sees it asleep;
      // the call under the lock cannot fall between its check and its sleep.
      if (job.unfinished.fetch_sub(1) == 1 && job.callerAsleep.load())
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Done.notify_all();
      }
    }
  }

  // Takes the job off the queue if it is still there; after this no worker
  // can newly visit it.
  void
  Dequeue(ParallelJob & job)
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
    {
      if (*it == &job)
      {
        m_Queue.erase(it);
        m_Queued.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
    }
  }

  void
  Work()
  {
    for (;;)
    {
      for (unsigned int spin = 0; spin < SpinRounds && m_Queued.load(std::memory_order_acquire) == 0; ++spin)
      {
        Pause(spin);
      }
      ParallelJob * job = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_Queue.empty())
        {
          ++m_Sleeping;
          m_Work.wait(lock, [&] { return !m_Queue.empty(); });
          --m_Sleeping;
        }
        job = m_Queue.front();
        job->visitors.fetch_add(1, std::memory_order_relaxed);
        // A job whose chunks are all claimed leaves the queue, so that the
        // next worker finds the next job.
        if (job->nextChunk.load(std::memory_order_relaxed) + 1 >= job->chunks)
        {
          m_Queue.pop_front();
          m_Queued.fetch_sub(1, std::memory_order_relaxed);
        }
      }
      RunChunks(*job);
      job->visitors.fetch_sub(1, std::memory_order_release);
    }
  }

  // About 20 microseconds of pause instructions.
  static constexpr unsigned int SpinRounds = 4000;

  std::mutex                m_Mutex;
  std::condition_variable   m_Work;
  std::condition_variable   m_Done;
  std::deque<ParallelJob *> m_Queue;
  std::atomic<std::size_t>  m_Queued{ 0 };
  std::size_t               m_Workers = 0;
  std::size_t               m_Sleeping = 0;
};

} // namespace

void
RunParallelJob(ParallelJob & job)
{
  WorkerPool::Instance().Run(job);
}

} // namespace detail

} // namespace vexa
