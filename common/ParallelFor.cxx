#include "common/ParallelFor.h"

#include <itkMultiThreaderBase.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

namespace
{

thread_local bool t_IsPoolWorker = false;

// Threads kept alive between calls: starting one costs about 0.2 ms on the
// virtual machines we run on, so the products of the solvers (a few ms each,
// hundreds per load step) spent more time starting threads than computing on
// many cores. Worker k runs chunk k of each call that has one.
class WorkerPool
{
public:
  ~WorkerPool()
  {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop = true;
    }
    m_Start.notify_all();
    for (std::thread & t : m_Threads)
    {
      t.join();
    }
  }

  bool
  Run(std::size_t chunks, const std::function<void(std::size_t)> & task)
  {
    bool idle = false;
    if (t_IsPoolWorker || !m_Busy.compare_exchange_strong(idle, true))
    {
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      while (m_Threads.size() + 1 < chunks)
      {
        const std::size_t   id = m_Threads.size() + 1;
        const std::uint64_t generation = m_Generation;
        m_Threads.emplace_back([this, id, generation] { this->Work(id, generation); });
      }
      m_Task = &task;
      m_Chunks = chunks;
      m_Remaining = chunks - 1;
      ++m_Generation;
    }
    m_Start.notify_all();
    task(0);
    {
      std::unique_lock<std::mutex> lock(m_Mutex);
      m_Done.wait(lock, [this] { return m_Remaining == 0; });
      m_Task = nullptr;
    }
    m_Busy = false;
    return true;
  }

private:
  void
  Work(std::size_t id, std::uint64_t seen)
  {
    t_IsPoolWorker = true;
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;)
    {
      m_Start.wait(lock, [&] { return m_Stop || m_Generation != seen; });
      if (m_Stop)
      {
        return;
      }
      seen = m_Generation;
      // A worker without a chunk in this call may wake only after the next
      // call began; it then takes part in that one, which is all it owes.
      if (id < m_Chunks)
      {
        const std::function<void(std::size_t)> * task = m_Task;
        lock.unlock();
        (*task)(id);
        lock.lock();
        if (--m_Remaining == 0)
        {
          m_Done.notify_one();
        }
      }
    }
  }

  std::atomic<bool>                        m_Busy{ false };
  std::mutex                               m_Mutex;
  std::condition_variable                  m_Start;
  std::condition_variable                  m_Done;
  std::vector<std::thread>                 m_Threads;
  const std::function<void(std::size_t)> * m_Task = nullptr;
  std::size_t                              m_Chunks = 0;
  std::size_t                              m_Remaining = 0;
  std::uint64_t                            m_Generation = 0;
  bool                                     m_Stop = false;
};

} // namespace

bool
RunOnWorkerPool(std::size_t chunks, const std::function<void(std::size_t)> & task)
{
  static WorkerPool pool;
  return pool.Run(chunks, task);
}

} // namespace vexa
