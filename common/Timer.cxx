/*
 * Measures elapsed wall-clock time, fixed by the first Stop or by the first hour, minute or second
 * getter after a Start; until then the elapsed time reads 0.
 */
#include "common/Timer.h"

#include <cmath>

namespace vexa
{

Timer::Timer()
{
  this->Start();
}

void
Timer::Start()
{
  m_StartTime = std::time(nullptr);
  m_Hours = 0;
  m_Minutes = 0;
  m_Seconds = 0;
  m_ElapsedTime = 0.0;
  m_Running = true;
}

void
Timer::Stop()
{
  if (!m_Running)
  {
    return;
  }
  const double a = std::difftime(std::time(nullptr), m_StartTime);
  m_ElapsedTime = a;
  // For a = 3725, hours is 1, minutes is floor(125 / 60) = 2 and seconds is 5.
  const double hours = std::floor(a / 3600.0);
  const double minutes = std::floor((a - hours * 3600.0) / 60.0);
  const double seconds = a - hours * 3600.0 - minutes * 60.0;
  m_Hours = static_cast<int>(hours);
  m_Minutes = static_cast<int>(minutes);
  m_Seconds = static_cast<int>(seconds);
  m_Running = false;
}

int
Timer::GetHours()
{
  this->Stop();
  return m_Hours;
}

int
Timer::GetMinutes()
{
  this->Stop();
  return m_Minutes;
}

int
Timer::GetSeconds()
{
  this->Stop();
  return m_Seconds;
}

} // namespace vexa
