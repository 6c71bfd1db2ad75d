#ifndef vexa_AtomicFile_h
#define vexa_AtomicFile_h

#include <string>

namespace vexa
{

// One output file written under a temporary name in the same directory and
// renamed onto its own name only once complete, so that a failure, a full
// disk or an interrupt never leaves a partial file under the final name.
// While it exists the temporary is registered, so that SIGINT and SIGTERM
// remove it (InstallInterruptCleanup). Safe to use from several threads at
// once, one object per file.
class AtomicFile
{
public:
  explicit AtomicFile(std::string fileName);
  // Removes the temporary unless Commit renamed it.
  ~AtomicFile();
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &
  operator=(const AtomicFile &) = delete;

  const std::string &
  FileName() const
  {
    return m_FileName;
  }
  const std::string &
  TemporaryName() const
  {
    return m_TemporaryName;
  }

  // Renames the finished temporary onto the file name; raises WriteError.
  void
  Commit();
  // Removes the temporary and raises WriteError with the reason.
  [[noreturn]] void
  Fail(const std::string & reason);

private:
  std::string m_FileName;
  std::string m_TemporaryName;
  int         m_Slot = -1;
  bool        m_Committed = false;
};

// The error of a failed write: std::runtime_error "Can not write <file>: <reason>".
[[noreturn]] void
RaiseWriteError(const std::string & fileName, const std::string & reason);

// The reason to give for a file that did not reach the disk whole: the
// full file system when that is the cause, else the detail given.
std::string
IncompleteWriteReason(const std::string & fileName, const std::string & detail);

// A message of several lines (as ITK's readers and writers give) as one
// line: the lines trimmed and joined by "; ".
std::string
OneLine(const std::string & text);

// SIGINT and SIGTERM remove every registered temporary file and end the
// process with the signal's conventional status. Call once, early in main.
void
InstallInterruptCleanup();

} // namespace vexa

#endif
