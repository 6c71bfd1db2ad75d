#ifndef vexa_ParallelFor_h
#define vexa_ParallelFor_h

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa
{

// The worker-thread count of the generators and the enhancement filter: the
// configured number, or three quarters of ITK's global default when it is 0,
// and never fewer than 2.
unsigned int
ResolveThreadCount(unsigned int configured);

namespace detail
{

// One ParallelFor call as the worker pool sees it: the chunks still to be
// claimed, the ones still running, and the type-erased body. It lives on the
// caller's stack, and the caller returns only once every chunk has run and
// no worker holds it any more.
struct ParallelJob
{
  std::size_t              first = 0;
  std::size_t              count = 0;
  std::size_t              chunks = 0;
  std::atomic<std::size_t> nextChunk{ 0 };
  std::atomic<std::size_t> unfinished{ 0 };
  // Workers that may still read the job; taken under the pool's lock while
  // the job is queued.
  std::atomic<std::size_t> visitors{ 0 };
  std::atomic<bool>        callerAsleep{ false };
  void (*run)(void * body, std::size_t begin, std::size_t end, unsigned int chunk) = nullptr;
  void *               body = nullptr;
  std::exception_ptr * errors = nullptr;
};

// Hands the job's chunks to the pool's workers, runs chunks on the calling
// thread too until none is left to claim, and waits for the rest. The caller
// never waits for a chunk nobody has claimed, so a body may itself call
// ParallelFor from a worker without a deadlock.
void
RunParallelJob(ParallelJob & job);

} // namespace detail

// Runs body(begin, end, chunk) over [first, last) split into `threads`
// contiguous chunks of near-equal length, and waits for all of them. The
// split depends only on the range and the thread count, and each index lies
// in exactly one chunk, so a body that writes only its own indices gives the
// same result for any thread count. The chunks run on a pool of worker
// threads that persists between calls (the solvers call this hundreds of
// times a second, where starting threads each time cost more than the work),
// with the caller taking chunks too; which thread runs which chunk is left to
// scheduling, so a body may key its scratch on the chunk, never on the
// thread. An exception thrown by a body is rethrown on the calling thread
// after all chunks have finished, the first chunk's first.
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
  using BodyType = std::remove_reference_t<Body>;
  detail::ParallelJob job;
  job.first = first;
  job.count = count;
  job.chunks = chunks;
  job.run = [](void * b, std::size_t begin, std::size_t end, unsigned int chunk)
  { (*static_cast<BodyType *>(b))(begin, end, chunk); };
  job.body = const_cast<void *>(static_cast<const void *>(std::addressof(body)));
  job.errors = errors.data();
  detail::RunParallelJob(job);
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
