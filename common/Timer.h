#ifndef vexa_Timer_h
#define vexa_Timer_h

#include <ctime>

namespace vexa
{

// Wall-clock timer of a run, to whole seconds. Constructing it starts it; the
// getters stop it first, so reading the hours, minutes and seconds one after
// the other gives one consistent split.
class Timer
{
public:
  Timer();

  void
  Start();
  void
  Stop();

  int
  GetHours();
  int
  GetMinutes();
  int
  GetSeconds();

  double
  GetElapsedTime() const
  {
    return m_ElapsedTime;
  }
  bool
  IsRunning() const
  {
    return m_Running;
  }

private:
  std::time_t m_StartTime = 0;
  int         m_Hours = 0;
  int         m_Minutes = 0;
  int         m_Seconds = 0;
  double      m_ElapsedTime = 0.0;
  bool        m_Running = false;
};

} // namespace vexa

#endif
