/*
 * Reports an error before throwing it, so the message and its location have been passed on even if
 * a caller catches the exception and drops it.
 */
#include "common/Exception.h"

#include "common/Log.h"

#include <iostream>

namespace vexa
{

Exception::Exception(std::string message)
  : m_Message(std::move(message))
{
}

const char *
Exception::what() const noexcept
{
  // The pointer is valid only while this exception lives unmodified.
  return m_Message.c_str();
}

void
RaiseError(const char * file, int line, const std::string & message)
{
  std::ostringstream location;
  location << "vexa::Exception, in " << file << " line " << line;
  const std::string where = location.str();

  std::cerr << "\n" << message << "\n";
  Log::GetInstance()->WriteString(where);
  throw Exception(where + "\n" + message);
}

} // namespace vexa
