#include "common/Log.h"

#include "common/Exception.h"

#include <iostream>

namespace vexa
{

Log *
Log::GetInstance()
{
  static Log instance;
  return &instance;
}

void
Log::SetOutputFileName(const char * fileName)
{
  if (m_Stream.is_open())
  {
    m_Stream.close();
    if (m_Stream.fail())
    {
      m_Stream.setstate(std::ios::failbit);
    }
  }
  m_Stream.open(fileName, std::ios::out | std::ios::trunc);
  if (m_Stream.is_open())
  {
    m_Stream.clear();
    return;
  }
  m_Stream.setstate(std::ios::failbit);
  vexaExceptionMacro("[Log::SetOutputFileName] Failed to open " << fileName);
}

void
Log::SetOutputFileName(const std::string & fileName)
{
  this->SetOutputFileName(fileName.c_str());
}

void
Log::WriteString(const char * text)
{
  if (text == nullptr)
  {
    std::cout << "[Log::WriteString] NULL argument" << std::endl;
    return;
  }
  // A stream that was never opened, or whose disk filled up, is in a failed
  // state: the text then only reaches standard output.
  if (m_Stream.good())
  {
    m_Stream << text;
    m_Stream.flush();
  }
  if (m_Echo)
  {
    std::cout << text;
    std::cout.flush();
  }
}

void
Log::WriteString(const std::string & text)
{
  this->WriteString(text.c_str());
}

} // namespace vexa
