/*
 * Runs a cohort's unfinished cases as child processes, a limited number at a time. Run sorts the
 * cases by their state on disk, then loops: it fills free slots with commands from RunCaseCommand,
 * reports, and collects an ended child, counting it by the state its directory now shows. SIGTERM
 * or SIGINT sets a flag that the loop polls, after which the children are told to stop and
 * awaited. Either way the manifest is rewritten at the end.
 */
#include "tools/cohort/CohortPool.h"

#include "tools/cohort/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

namespace vexa
{

namespace
{

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler; Run does the actual stopping.
volatile sig_atomic_t g_Stop = 0;

extern "C" void
StopPool(int)
{
  g_Stop = 1;
}

// Rounds up to whole seconds and shows at most two units: 0.2 gives 1s, 90 gives 1m30s and 3725
// gives 1h2m.
std::string
Duration(double seconds)
{
  const long         s = static_cast<long>(std::ceil(seconds));
  std::ostringstream text;
  if (s >= 3600)
  {
    text << s / 3600 << "h" << (s % 3600) / 60 << "m";
  }
  else if (s >= 60)
  {
    text << s / 60 << "m" << s % 60 << "s";
  }
  else
  {
    text << s << "s";
  }
  return text.str();
}

} // namespace

CohortPool::CohortPool(const CohortLayout & layout, Options options)
  : m_Layout(layout)
  , m_Options(std::move(options))
{
  // With 0 jobs the loop in Run would never start a child and never end.
  if (m_Options.jobs == 0)
  {
    m_Options.jobs = 1;
  }
}

std::vector<std::string>
CohortPool::RunCaseCommand(const Options & options, const std::string & directory, const std::string & indexOrId)
{
  std::vector<std::string> argv = { options.runner, "run-case",          directory,
                                    indexOrId,      "--threads-per-job", std::to_string(options.threads),
                                    "--kelvane",    options.kelvane };
  if (!options.exporter.empty())
  {
    argv.push_back("--export");
    argv.push_back(options.exporter);
  }
  if (options.retryFailed)
  {
    argv.push_back("--retry-failed");
  }
  return argv;
}

int
CohortPool::Run(std::ostream & progress)
{
  const std::vector<std::string> ids = m_Layout.ReadCaseIds();
  std::deque<std::string>        todo;
  std::size_t                    done = 0, failed = 0;
  for (const std::string & id : ids)
  {
    // Locks are not probed, so a case that another process is running is queued here as well and
    // may end up among the skipped.
    const CohortLayout::State state = m_Layout.GetState(id, false);
    if (state == CohortLayout::State::Complete)
    {
      ++done;
    }
    else if (state == CohortLayout::State::Failed && !m_Options.retryFailed)
    {
      ++failed;
    }
    else
    {
      todo.push_back(id);
    }
  }

  struct sigaction stop = {}, oldTerm = {}, oldInt = {};
  stop.sa_handler = StopPool;
  sigemptyset(&stop.sa_mask);
  // Cleared before the handlers go in, so a stop from an earlier Run does not end this one and a
  // signal after that point is not lost.
  g_Stop = 0;
  ::sigaction(SIGTERM, &stop, &oldTerm);
  ::sigaction(SIGINT, &stop, &oldInt);

  const bool                   terminal = &progress == &std::cout && ::isatty(1);
  const auto                   start = std::chrono::steady_clock::now();
  std::map<pid_t, std::string> running;
  std::size_t                  finishedHere = 0, skipped = 0, unrun = 0;
  std::string                  lastCounts, lastText;
  auto                         lastReport = std::chrono::steady_clock::now();
  // A terminal shows the line whenever it changes; a log gets a line when
  // the counts change, and once a minute otherwise.
  auto report = [&](bool force)
  {
    std::ostringstream counts;
    counts << "kelvane-cohort: " << done << "/" << ids.size() << " done, " << running.size() << " running, " << failed
           << " failed";
    std::string       text = counts.str();
    const std::size_t left = todo.size() + running.size();
    const double      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Time per case finished in this run, times the cases left, including those running: 10
    // finished in 300 s with 20 left gives 10m0s. Cases done before the start do not count, as
    // they took no time here.
    if (left > 0 && finishedHere > 0)
    {
      text += ", about " + Duration(elapsed / static_cast<double>(finishedHere) * static_cast<double>(left)) + " left";
    }
    const auto now = std::chrono::steady_clock::now();
    if (terminal && (force || text != lastText))
    {
      // Returns to the start of the line and erases what remains to its right, so a shorter text
      // leaves no tail of the longer one.
      progress << "\r" << text << "\033[K" << std::flush;
    }
    else if (!terminal && (force || counts.str() != lastCounts || now - lastReport > std::chrono::seconds(60)))
    {
      progress << text << std::endl;
      lastReport = now;
    }
    lastCounts = counts.str();
    lastText = text;
  };
  while ((!todo.empty() || !running.empty()) && !g_Stop)
  {
    while (running.size() < m_Options.jobs && !todo.empty() && !g_Stop)
    {
      const std::string id = todo.front();
      todo.pop_front();
      const std::string output = m_Layout.CaseDirectory(id) + "/runner-output.txt";
      running[SpawnChild(RunCaseCommand(m_Options, m_Layout.Directory(), id), output, m_Options.threads)] = id;
    }
    report(false);
    int         status = 0;
    // Does not block, so the loop keeps noticing the stop flag and refreshing the report; when no
    // child has ended it sleeps 50 ms.
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0 && running.count(pid) != 0)
    {
      const std::string id = running[pid];
      running.erase(pid);
      // The files decide the outcome, and the exit status matters only when they show neither
      // results nor an error.
      const CohortLayout::State state = m_Layout.GetState(id, false);
      ++finishedHere;
      if (state == CohortLayout::State::Complete)
      {
        ++done;
      }
      else if (state == CohortLayout::State::Failed)
      {
        ++failed;
      }
      else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      {
        ++skipped; // run by another process at the same time
      }
      else
      {
        // The runner itself could not run the case (a damaged case
        // directory, say): say so rather than lose it.
        std::string        line, last;
        std::istringstream output(ReadTextFile(m_Layout.CaseDirectory(id) + "/runner-output.txt"));
        // Keeps the last line that is not empty, as the message to show.
        while (std::getline(output, line))
        {
          last = line.empty() ? last : line;
        }
        progress << (terminal ? "\n" : "") << "kelvane-cohort: " << id << ": " << last << std::endl;
        ++unrun;
      }
      report(false);
      // Skips the sleep, so the free slot is refilled at once and further ended children are
      // collected without delay.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool stopped = g_Stop != 0;
  if (stopped)
  {
    // Each run-case removes its unfinished attempt before it exits.
    for (const auto & r : running)
    {
      ::kill(r.first, SIGTERM);
    }
    // A separate loop, so that all children have been signalled before the first wait and can wind
    // down together.
    for (const auto & r : running)
    {
      WaitForChild(r.first);
    }
    running.clear();
  }
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  // Comes after the children have been awaited, so the manifest shows the states they left behind,
  // also after a stop.
  m_Layout.UpdateManifest();
  report(false);
  if (terminal)
  {
    progress << "\n";
  }
  if (stopped)
  {
    progress << "kelvane-cohort: stopped; run again to resume" << std::endl;
    // 128 plus the number of SIGTERM, as shells report it, returned for SIGINT too.
    return 143;
  }
  if (skipped > 0)
  {
    progress << "kelvane-cohort: " << skipped << " cases were being run by another process" << std::endl;
  }
  // Failures from earlier runs that were not retried count here as well; skipped cases do not.
  return failed > 0 || unrun > 0 ? 1 : 0;
}

} // namespace vexa
