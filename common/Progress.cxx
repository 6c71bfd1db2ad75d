#include "common/Progress.h"

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace vexa
{

namespace
{

bool
OnTerminal()
{
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

struct Count
{
  const char * what = nullptr;
  unsigned int current = 0;
  unsigned int total = 0;

  // Counts that differ by less than a percent of a long loop draw alike, so
  // that a loop of many short steps does not spend its time on the terminal.
  bool
  DrawsLike(const Count & other) const
  {
    return what == other.what && total == other.total &&
           (current == other.current || (total > 100 && 100ull * current / total == 100ull * other.current / total));
  }
};

bool g_Shown = false;

void
Wipe()
{
  if (g_Shown)
  {
    g_Shown = false;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
}

// Standard output's buffer while a line may be shown: any text, the log's
// echo and the messages printed directly alike, first wipes the line.
class WipingBuffer : public std::streambuf
{
public:
  explicit WipingBuffer(std::streambuf * target)
    : m_Target(target)
  {
  }

protected:
  int
  overflow(int c) override
  {
    if (c == traits_type::eof())
    {
      return traits_type::not_eof(c);
    }
    Wipe();
    return m_Target->sputc(traits_type::to_char_type(c));
  }
  std::streamsize
  xsputn(const char * s, std::streamsize n) override
  {
    Wipe();
    return m_Target->sputn(s, n);
  }
  int
  sync() override
  {
    return m_Target->pubsync();
  }

private:
  std::streambuf * m_Target;
};

void
InstallWipingBuffer()
{
  // Never deleted: std::cout may flush through it during exit.
  static WipingBuffer * buffer = new WipingBuffer(std::cout.rdbuf());
  if (std::cout.rdbuf() != buffer)
  {
    std::cout.flush();
    std::cout.rdbuf(buffer);
  }
}

Count g_Step;
Count g_Detail;
Count g_DrawnStep;
Count g_DrawnDetail;

void
Draw()
{
  if (g_Shown && g_Step.DrawsLike(g_DrawnStep) && g_Detail.DrawsLike(g_DrawnDetail))
  {
    return;
  }
  InstallWipingBuffer();
  std::fputs("\r\033[K", stdout);
  if (g_Step.what != nullptr)
  {
    std::printf("%s %u/%u", g_Step.what, g_Step.current, g_Step.total);
  }
  if (g_Detail.what != nullptr)
  {
    std::printf("%s%s %u/%u", g_Step.what != nullptr ? ", " : "", g_Detail.what, g_Detail.current, g_Detail.total);
  }
  std::fflush(stdout);
  g_DrawnStep = g_Step;
  g_DrawnDetail = g_Detail;
  g_Shown = true;
}

} // namespace

void
ShowProgress(const char * what, unsigned int current, unsigned int total)
{
  if (!OnTerminal())
  {
    return;
  }
  g_Step = Count{ what, current, total };
  g_Detail = Count();
  Draw();
}

void
ShowProgressDetail(const char * what, unsigned int current, unsigned int total)
{
  if (!OnTerminal())
  {
    return;
  }
  g_Detail = Count{ what, current, total };
  Draw();
}

void
WipeProgressLine()
{
  Wipe();
}

} // namespace vexa
