/*
 * Passes jobs to worker threads through one queue, guarded by a mutex and a condition variable
 * that signals each change of state. Submit blocks while the queue is full, workers take jobs from
 * the front, and the first exception is kept for the caller's thread. Call Wait before
 * destruction, because the destructor joins the workers but reports no error.
 */
#include "phantom/BackgroundWriter.h"

#include <exception>

namespace vexa
{

BackgroundWriter::BackgroundWriter(unsigned int threads, unsigned int maxPending)
  : m_MaxPending(maxPending > 0 ? maxPending : 1)
{
  for (unsigned int t = 0; t < (threads > 0 ? threads : 1); ++t)
  {
    m_Threads.emplace_back([this] { this->Work(); });
  }
}

BackgroundWriter::~BackgroundWriter()
{
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stopping = true;
    // Unwinding after an error: what was not started yet is not wanted.
    if (m_Error || std::uncaught_exceptions() > 0)
    {
      m_Jobs.clear();
    }
  }
  m_Changed.notify_all();
  for (std::thread & t : m_Threads)
  {
    t.join();
  }
}

void
BackgroundWriter::RethrowLocked()
{
  if (m_Error)
  {
    std::exception_ptr error = m_Error;
    m_Jobs.clear();
    // m_Error stays set, so later calls throw too.
    std::rethrow_exception(error);
  }
}

void
BackgroundWriter::Submit(std::function<void()> job)
{
  std::unique_lock<std::mutex> lock(m_Mutex);
  // Running jobs do not count: 2 threads and maxPending 3 allow 5 unfinished jobs.
  m_Changed.wait(lock, [this] { return m_Error || m_Jobs.size() < m_MaxPending; });
  this->RethrowLocked();
  m_Jobs.push_back(std::move(job));
  lock.unlock();
  m_Changed.notify_all();
}

void
BackgroundWriter::Wait()
{
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Changed.wait(lock, [this] { return (m_Jobs.empty() && m_Running == 0) || m_Error; });
  // Let jobs already running finish before reporting, so that none is still
  // writing when the caller gives up.
  m_Changed.wait(lock, [this] { return m_Running == 0; });
  this->RethrowLocked();
}

void
BackgroundWriter::Work()
{
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (true)
  {
    m_Changed.wait(lock, [this] { return m_Stopping || !m_Jobs.empty(); });
    // Stopping alone does not end a worker; it first drains the queue.
    if (m_Jobs.empty())
    {
      return;
    }
    std::function<void()> job = std::move(m_Jobs.front());
    m_Jobs.pop_front();
    // Counted under the lock that removed the job, so Wait cannot miss it.
    ++m_Running;
    lock.unlock();
    m_Changed.notify_all();
    std::exception_ptr error;
    try
    {
      job();
    }
    catch (...)
    {
      error = std::current_exception();
    }
    lock.lock();
    --m_Running;
    if (error && !m_Error)
    {
      m_Error = error;
      m_Jobs.clear();
    }
    m_Changed.notify_all();
  }
}

} // namespace vexa
