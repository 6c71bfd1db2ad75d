/*
 * Runs queued writes on a pool of threads owned by one process-wide object. Submit hands a job to
 * a worker, or runs it in the caller when no workers are wanted. Wait blocks until no job is
 * pending and returns the earliest submitted failure, which the public wrapper rethrows. One mutex
 * guards the queue, counters and error slots, and is released while a job runs.
 */
#include "common/BackgroundWrites.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa
{

namespace
{

class WritePool
{
public:
  ~WritePool() { this->Finish(); }

  void
  SetWorkers(unsigned int workers)
  {
    if (workers == 0)
    {
      this->Wait();
      this->Finish();
    }
    const std::lock_guard<std::mutex> lock(m_Mutex);
    m_Wanted = workers;
    // Finish leaves the flag set; uncleared, new workers would exit as soon as the queue ran
    // empty.
    m_Stop = false;
  }

  void
  Submit(std::function<void()> write)
  {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_Wanted == 0)
    {
      lock.unlock();
      write();
      return;
    }
    // The slot keeps submission order: if job 2 fails before job 1 does, Wait still returns the
    // failure of job 1.
    const std::size_t slot = m_Errors.size();
    m_Errors.emplace_back();
    m_Queue.push_back({ slot, std::move(write) });
    ++m_Pending;
    if (m_Threads.size() < m_Wanted && m_Idle == 0)
    {
      m_Threads.emplace_back([this] { this->Work(); });
    }
    else
    {
      m_Ready.notify_one();
    }
  }

  std::exception_ptr
  Wait()
  {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Done.wait(lock, [this] { return m_Pending == 0; });
    std::exception_ptr first;
    for (const std::exception_ptr & e : m_Errors)
    {
      if (e && !first)
      {
        first = e;
      }
    }
    // Nothing is pending here, so no worker still holds an index and slots can restart at 0.
    m_Errors.clear();
    return first;
  }

private:
  struct Job
  {
    std::size_t           slot;
    std::function<void()> write;
  };

  void
  Work()
  {
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;)
    {
      ++m_Idle;
      m_Ready.wait(lock, [this] { return m_Stop || !m_Queue.empty(); });
      --m_Idle;
      // An empty queue here means m_Stop is set, so queued jobs are finished before a worker
      // exits.
      if (m_Queue.empty())
      {
        return;
      }
      Job job = std::move(m_Queue.front());
      m_Queue.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try
      {
        job.write();
      }
      catch (...)
      {
        error = std::current_exception();
      }
      // The job's captures (the volume) are released before the wait ends.
      job.write = nullptr;
      lock.lock();
      m_Errors[job.slot] = error;
      if (--m_Pending == 0)
      {
        m_Done.notify_all();
      }
    }
  }

  void
  Finish()
  {
    {
      const std::lock_guard<std::mutex> lock(m_Mutex);
      // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
      m_Stop = true;
    }
    m_Ready.notify_all();
    for (std::thread & t : m_Threads)
    {
      t.join();
    }
    m_Threads.clear();
  }

  std::mutex                      m_Mutex;
  std::condition_variable         m_Ready;
  std::condition_variable         m_Done;
  std::deque<Job>                 m_Queue;
  std::vector<std::exception_ptr> m_Errors;
  std::vector<std::thread>        m_Threads;
  std::size_t                     m_Pending = 0;
  unsigned int                    m_Idle = 0;
  unsigned int                    m_Wanted = 0;
  bool                            m_Stop = false;
};

WritePool &
Pool()
{
  static WritePool pool;
  return pool;
}

} // namespace

void
BackgroundWrites::Submit(std::function<void()> write)
{
  Pool().Submit(std::move(write));
}

void
BackgroundWrites::SetNumberOfWorkers(unsigned int workers)
{
  Pool().SetWorkers(workers);
}

void
BackgroundWrites::Wait()
{
  if (std::exception_ptr error = Pool().Wait())
  {
    std::rethrow_exception(error);
  }
}

} // namespace vexa
