#ifndef vexa_BackgroundWriter_h
#define vexa_BackgroundWriter_h

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa
{

// Runs file-writing jobs on worker threads while the caller computes the
// next volume: compressing a dataset's many volumes would otherwise leave
// all but one core idle. At most maxPending jobs wait, which bounds the
// memory held by volumes not yet written. A failed job stops the rest: the
// next Submit or Wait rethrows its error.
class BackgroundWriter
{
public:
  BackgroundWriter(unsigned int threads, unsigned int maxPending);
  ~BackgroundWriter();

  BackgroundWriter(const BackgroundWriter &) = delete;
  BackgroundWriter &
  operator=(const BackgroundWriter &) = delete;

  void
  Submit(std::function<void()> job);
  // Waits until every submitted job has finished.
  void
  Wait();

private:
  void
  Work();
  void
  RethrowLocked();

  std::mutex                        m_Mutex;
  std::condition_variable           m_Changed;
  std::deque<std::function<void()>> m_Jobs;
  unsigned int                      m_MaxPending;
  unsigned int                      m_Running = 0;
  bool                              m_Stopping = false;
  std::exception_ptr                m_Error;
  std::vector<std::thread>          m_Threads;
};

} // namespace vexa

#endif
