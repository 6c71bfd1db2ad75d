#ifndef vexa_Exception_h
#define vexa_Exception_h

#include <exception>
#include <sstream>
#include <string>

namespace vexa
{

// The one exception type of the in-house code. Its text is the location line,
// a newline, then the message, so "Exception: " + what() reads as two lines.
class Exception : public std::exception
{
public:
  Exception() = default;
  Exception(const Exception &) = default;
  Exception &
  operator=(const Exception &) = default;
  explicit Exception(std::string message);

  const char *
  what() const noexcept override;

private:
  std::string m_Message;
};

// Reports an error the way every in-house class does: the message on standard
// error, the location in the log, then a vexa::Exception carrying both.
[[noreturn]] void
RaiseError(const char * file, int line, const std::string & message);

} // namespace vexa

// Streams x into the message, so callers write
//   vexaExceptionMacro("DynArray[i] access out of bounds, index = " << i);
#define vexaExceptionMacro(x)                                                                                          \
  do                                                                                                                   \
  {                                                                                                                    \
    std::ostringstream vexa_message_;                                                                                  \
    vexa_message_ << x;                                                                                                \
    ::vexa::RaiseError(__FILE__, __LINE__, vexa_message_.str());                                                       \
  } while (false)

// For errors whose reported location is part of the program's documented
// output and must not move when the source file is edited.
#define vexaExceptionAtMacro(file, line, x)                                                                            \
  do                                                                                                                   \
  {                                                                                                                    \
    std::ostringstream vexa_message_;                                                                                  \
    vexa_message_ << x;                                                                                                \
    ::vexa::RaiseError(file, line, vexa_message_.str());                                                               \
  } while (false)

#endif
