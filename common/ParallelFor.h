#ifndef vexa_ParallelFor_h
#define vexa_ParallelFor_h

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace vexa
{

// The worker-thread count of the generators and the enhancement filter: the
// configured number, or three quarters of ITK's global default when it is 0,
// and never fewer than 2.
unsigned int
ResolveThreadCount(unsigned int configured);

// Runs body(begin, end, chunk) over [first, last) split into `threads`
// contiguous chunks of near-equal length, one thread each, and waits for all.
// The split depends only on the range and the thread count, and each index
// lies in exactly one chunk, so a body that writes only its own indices gives
// the same result for any thread count. An exception thrown by a body is
// rethrown on the calling thread after all chunks have finished.
template<typename Body>
void
ParallelFor(unsigned int threads, std::size_t first, std::size_t last, Body && body)
{
  if (last <= first)
  {
    return;
  }
  const std::size_t count = last - first;
  std::size_t       chunks = threads == 0 ? 1 : threads;
  if (chunks > count)
  {
    chunks = count;
  }
  if (chunks == 1)
  {
    body(first, last, 0u);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks);
  std::vector<std::thread>        workers;
  workers.reserve(chunks - 1);
  auto run = [&](std::size_t c)
  {
    const std::size_t begin = first + count * c / chunks;
    const std::size_t end = first + count * (c + 1) / chunks;
    try
    {
      body(begin, end, static_cast<unsigned int>(c));
    }
    catch (...)
    {
      errors[c] = std::current_exception();
    }
  };
  for (std::size_t c = 1; c < chunks; ++c)
  {
    workers.emplace_back(run, c);
  }
  run(0);
  for (std::thread & t : workers)
  {
    t.join();
  }
  for (const std::exception_ptr & e : errors)
  {
    if (e)
    {
      std::rethrow_exception(e);
    }
  }
}

// Runs one task on a worker thread while the caller goes on with other work.
// Join waits for it and rethrows what it threw; the destructor only waits, so
// that a caller leaving early by an exception never leaves the task running
// on its data.
class ConcurrentTask
{
public:
  template<typename Task>
  explicit ConcurrentTask(Task && task)
    : m_Thread(
        [this, task = std::forward<Task>(task)]() mutable
        {
          try
          {
            task();
          }
          catch (...)
          {
            m_Error = std::current_exception();
          }
        })
  {
  }
  ConcurrentTask(const ConcurrentTask &) = delete;
  ConcurrentTask &
  operator=(const ConcurrentTask &) = delete;
  ~ConcurrentTask()
  {
    if (m_Thread.joinable())
    {
      m_Thread.join();
    }
  }

  void
  Join()
  {
    if (m_Thread.joinable())
    {
      m_Thread.join();
    }
    if (m_Error)
    {
      std::exception_ptr error = m_Error;
      m_Error = nullptr;
      std::rethrow_exception(error);
    }
  }

private:
  std::exception_ptr m_Error;
  std::thread        m_Thread;
};

} // namespace vexa

#endif
