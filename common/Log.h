#ifndef vexa_Log_h
#define vexa_Log_h

#include <fstream>
#include <string>

namespace vexa
{

// The process-wide progress log: every text goes to the log file, and to
// standard output while the echo is on. Only the main thread writes to it.
class Log
{
public:
  static Log *
  GetInstance();

  // Closes the current file and opens (truncates) fileName; raises when it
  // cannot be opened.
  void
  SetOutputFileName(const char * fileName);
  void
  SetOutputFileName(const std::string & fileName);

  // Appends text as it is: no newline is added.
  void
  WriteString(const char * text);
  void
  WriteString(const std::string & text);

  void
  SetEcho(bool echo)
  {
    m_Echo = echo;
  }
  bool
  GetEcho() const
  {
    return m_Echo;
  }

  std::ofstream &
  GetStream()
  {
    return m_Stream;
  }

  Log(const Log &) = delete;
  Log &
  operator=(const Log &) = delete;

private:
  Log() = default;
  ~Log() = default;

  bool          m_Echo = true;
  std::ofstream m_Stream;
};

} // namespace vexa

#endif
