#include "common/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vexa
{

namespace
{

// The registry of temporaries. Writers take and free slots under the mutex;
// the signal handler takes no lock (it may interrupt a writer holding it) and
// only reads the slots whose flag is set, each path complete before its flag.
constexpr int kSlots = 256;

struct Slot
{
  std::atomic<bool> used{ false };
  char              path[PATH_MAX] = {};
};

Slot                    g_Slots[kSlots];
std::mutex              g_SlotMutex;
std::condition_variable g_SlotFreed;
std::atomic<unsigned>   g_Counter{ 0 };
std::atomic<bool>       g_Interrupted{ false };

int
Register(const std::string & path)
{
  if (path.size() >= PATH_MAX)
  {
    return -1; // no such file can be created either: the write fails by itself
  }
  // After an interrupt a writer waits for the end of the process.
  while (g_Interrupted.load())
  {
    ::pause();
  }
  std::unique_lock<std::mutex> lock(g_SlotMutex);
  for (;;)
  {
    for (int i = 0; i < kSlots; ++i)
    {
      if (!g_Slots[i].used.load(std::memory_order_relaxed))
      {
        std::memcpy(g_Slots[i].path, path.c_str(), path.size() + 1);
        g_Slots[i].used.store(true, std::memory_order_release);
        return i;
      }
    }
    g_SlotFreed.wait(lock);
  }
}

void
Unregister(int slot)
{
  if (slot < 0)
  {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_SlotMutex);
    g_Slots[slot].used.store(false, std::memory_order_release);
  }
  g_SlotFreed.notify_one();
}

void
RemoveTemporaries()
{
  for (Slot & slot : g_Slots)
  {
    if (slot.used.load(std::memory_order_acquire))
    {
      ::unlink(slot.path);
    }
  }
}

extern "C" void
RemoveTemporariesAndExit(int signalNumber)
{
  // Other threads go on while this runs: no new temporary starts, and a
  // second pass takes the files whose creation was under way at the first.
  g_Interrupted.store(true);
  RemoveTemporaries();
  ::poll(nullptr, 0, 50);
  RemoveTemporaries();
  static const char message[] = "\nInterrupted: the run ends without its remaining outputs\n";
  const ssize_t     ignored = ::write(STDERR_FILENO, message, sizeof(message) - 1);
  (void)ignored;
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// The temporary: hidden, short (so that a name near the file system's limit
// still has one) and unique per process and file; the extension stays, as
// writers choose the format by it.
std::string
TemporaryNameFor(const std::string & fileName)
{
  const std::string::size_type slash = fileName.rfind('/');
  const std::string            directory = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  const std::string            base = fileName.substr(directory.size());
  std::string::size_type       dot = base.rfind('.');
  if (dot != std::string::npos && base.compare(dot, std::string::npos, ".gz") == 0 && dot > 0)
  {
    const std::string::size_type inner = base.rfind('.', dot - 1);
    dot = inner == std::string::npos ? dot : inner;
  }
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
  // Formats that keep the voxels in a second file name it in the header, so
  // a renamed header would point at the wrong file: they are written in place.
  if (extension == ".mhd" || extension == ".hdr" || extension == ".nhdr")
  {
    return fileName;
  }
  return directory + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(g_Counter.fetch_add(1)) +
         extension;
}

} // namespace

AtomicFile::AtomicFile(std::string fileName)
  : m_FileName(std::move(fileName))
  , m_TemporaryName(TemporaryNameFor(m_FileName))
  , m_Slot(Register(m_TemporaryName))
{
}

AtomicFile::~AtomicFile()
{
  if (!m_Committed)
  {
    std::remove(m_TemporaryName.c_str());
  }
  Unregister(m_Slot);
}

void
AtomicFile::Commit()
{
  if (m_TemporaryName != m_FileName && std::rename(m_TemporaryName.c_str(), m_FileName.c_str()) != 0)
  {
    Fail(std::strerror(errno));
  }
  m_Committed = true;
}

void
AtomicFile::Fail(const std::string & reason)
{
  std::remove(m_TemporaryName.c_str());
  RaiseWriteError(m_FileName, reason);
}

void
RaiseWriteError(const std::string & fileName, const std::string & reason)
{
  throw std::runtime_error("Can not write " + fileName + ": " + reason);
}

std::string
IncompleteWriteReason(const std::string & fileName, const std::string & detail)
{
  const std::string::size_type slash = fileName.rfind('/');
  const std::string            directory = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
  struct statvfs               info;
  if (::statvfs(directory.c_str(), &info) == 0 && info.f_bavail == 0)
  {
    return std::strerror(ENOSPC);
  }
  return detail;
}

std::string
OneLine(const std::string & text)
{
  std::string line;
  std::size_t start = 0;
  while (start <= text.size())
  {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
    {
      end = text.size();
    }
    std::string       part = text.substr(start, end - start);
    const std::size_t first = part.find_first_not_of(" \t\r");
    const std::size_t last = part.find_last_not_of(" \t\r");
    if (first != std::string::npos)
    {
      line += (line.empty() ? "" : "; ") + part.substr(first, last - first + 1);
    }
    start = end + 1;
  }
  return line;
}

void
InstallInterruptCleanup()
{
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &RemoveTemporariesAndExit;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

} // namespace vexa
