/*
 * Takes a case through its states, which are kept as files in the case directory so that separate
 * processes can cooperate. Run takes the lock, decides from run/ and error.txt whether there is
 * work, starts the simulator on an edited copy of the parameters and then publishes, discards or
 * records the attempt. Signals reach the simulator through two process-wide variables that Run and
 * the handler share. Export follows a complete case and keeps its own marker, so it can be
 * repeated without another simulation.
 */
#include "tools/cohort/CaseRunner.h"

#include "tools/cohort/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace fs = std::filesystem;

namespace
{

// The process id the handler passes signals to, or 0 when no simulator is running. Being
// process-wide, it has room for one attempt at a time.
volatile sig_atomic_t g_Child = 0;
volatile sig_atomic_t g_Interrupted = 0;

extern "C" void
ForwardSignal(int)
{
  g_Interrupted = 1;
  // Zero must not reach kill, which would take it as the whole process group. The handler only
  // sets a flag and calls kill, both of which are allowed inside a signal handler.
  if (g_Child > 0)
  {
    ::kill(static_cast<pid_t>(g_Child), SIGTERM);
  }
}

// Catches SIGTERM and SIGINT for the life of an attempt, restoring the
// earlier handlers after it: a signal during the closing steps (rename,
// history, manifest, export) then lets them finish instead of cutting them.
class SignalGuard
{
public:
  SignalGuard()
  {
    struct sigaction forward = {};
    forward.sa_handler = ForwardSignal;
    sigemptyset(&forward.sa_mask);
    // Cleared before the handlers go in, so a signal from an earlier attempt is forgotten but one
    // that arrives from here on is kept.
    g_Interrupted = 0;
    ::sigaction(SIGTERM, &forward, &m_Term);
    ::sigaction(SIGINT, &forward, &m_Int);
  }
  ~SignalGuard()
  {
    ::sigaction(SIGTERM, &m_Term, nullptr);
    ::sigaction(SIGINT, &m_Int, nullptr);
  }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &
  operator=(const SignalGuard &) = delete;

private:
  struct sigaction m_Term = {};
  struct sigaction m_Int = {};
};

void
AppendHistory(const std::string & caseDir, const std::string & line)
{
  // The array starts out as all zeros and its last byte is never offered to gethostname, so the
  // name is terminated even if it is cut short or the call fails.
  char host[256] = "";
  ::gethostname(host, sizeof(host) - 1);
  std::time_t now = std::time(nullptr);
  char        stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
  // The temporary stream closes at the end of the statement, so each line is in the file before
  // the next step begins.
  std::ofstream(caseDir + "/history.log", std::ios::app)
    << stamp << " " << host << " " << ::getpid() << " " << line << "\n";
}

// The line that says why a run failed: the simulator's "Exception" line,
// else the last line it wrote.
std::string
Reason(const std::string & outputFile, int status)
{
  std::ifstream in(outputFile);
  std::string   line, last, exception;
  while (std::getline(in, line))
  {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
    {
      continue;
    }
    last = line;
    // Matches a line that starts with "Exception" or has "error" anywhere in it. There is no
    // break, so the last such line wins.
    if (line.rfind("Exception", 0) == 0 || line.find("error") != std::string::npos)
    {
      exception = line;
    }
  }
  std::ostringstream why;
  if (WIFSIGNALED(status))
  {
    why << "killed by signal " << WTERMSIG(status);
  }
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
  {
    why << "exit status " << WEXITSTATUS(status);
  }
  else
  {
    why << "the run ended without its results";
  }
  // For exit status 3 and a matching line "Exception: no mesh" the result is "exit status 3:
  // Exception: no mesh". With an empty or unreadable output file only the first part remains.
  const std::string detail = exception.empty() ? last : exception;
  if (!detail.empty())
  {
    why << ": " << detail;
  }
  return why.str();
}

} // namespace

CaseRunner::CaseRunner(const CohortLayout & layout, Options options)
  : m_Layout(layout)
  , m_Options(std::move(options))
{
}

int
CaseRunner::ExitCode(Outcome outcome)
{
  switch (outcome)
  {
    case Outcome::Complete:
    case Outcome::AlreadyComplete:
    case Outcome::Busy:
      return 0;
    case Outcome::Failed:
    case Outcome::SkippedFailed:
      return 1;
    case Outcome::Interrupted:
      // 128 + 15, the shell's convention for a process ended by SIGTERM. An attempt stopped by
      // SIGINT reports the same number.
      return 143;
  }
  return 1;
}

CaseRunner::Outcome
CaseRunner::Run(const std::string & id, std::string * message)
{
  const std::string caseDir = m_Layout.CaseDirectory(id);
  const std::string lockFile = caseDir + "/.lock";
  const int         lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0)
  {
    throw std::runtime_error("cannot open " + lockFile + ": " + std::strerror(errno));
  }
  // Closes the descriptor on every way out of Run, exceptions included, so no return below has to
  // give up the lock itself.
  struct Closer
  {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{ lock };
  // Does not wait for the holder. The checks of run/ and error.txt come after this, so another
  // runner cannot change them between the check and the action.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0)
  {
    return Outcome::Busy;
  }
  // run/ only comes into being through the rename below, so its presence means a complete case.
  // Calling Export here gives an export that failed earlier another chance.
  if (fs::is_directory(caseDir + "/run"))
  {
    this->Export(id);
    return Outcome::AlreadyComplete;
  }
  if (fs::exists(caseDir + "/error.txt") && !m_Options.retryFailed)
  {
    if (message != nullptr)
    {
      *message = m_Layout.GetError(id);
    }
    return Outcome::SkippedFailed;
  }

  // A leftover run.tmp/ is an attempt that never finished: start afresh.
  const std::string temporary = caseDir + "/run.tmp";
  fs::remove_all(temporary);
  fs::remove(caseDir + "/error.txt");
  fs::remove(caseDir + "/failed-output.txt");
  std::string xml = ReadTextFile(caseDir + "/params.xml");
  fs::create_directory(temporary);
  // Only the copy in memory is changed. params.xml stays as it was, and the simulator gets the
  // edited text from a separate file.
  SetParameterElement(xml, "output-directory", temporary);
  SetParameterElement(xml, "number-of-threads", std::to_string(m_Options.threads));
  const std::string runParameters = caseDir + "/.run-params.xml";
  WriteTextFileAtomically(runParameters, xml);
  AppendHistory(caseDir, "start");

  const SignalGuard guard;
  const auto        start = std::chrono::steady_clock::now();
  const std::string output = temporary + "/kelvane-output.txt";
  const pid_t       child = SpawnChild({ m_Options.kelvane, runParameters }, output, m_Options.threads);
  g_Child = child;
  // A signal that came after the guard but before g_Child was set found no process to forward to
  // and left only the flag, so it is passed on here.
  if (g_Interrupted)
  {
    ::kill(child, SIGTERM);
  }
  const int status = WaitForChild(child);
  // Once the child has been waited for, its id may be given to an unrelated process, which the
  // handler must not signal.
  g_Child = 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Tested before success, so an interrupted attempt is dropped even if the simulator managed to
  // finish. No error.txt is written, so the next call runs the case again without retryFailed.
  if (g_Interrupted)
  {
    fs::remove_all(temporary);
    fs::remove(runParameters);
    AppendHistory(caseDir, "interrupted");
    return Outcome::Interrupted;
  }
  // The simulator returns 0 also when it could not even create its output
  // directory, so success is its closing line.
  const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        ReadTextFile(output).find("All simulation processes took") != std::string::npos;
  if (finished)
  {
    // The copy of the parameters beside the results names where they are.
    for (const auto & entry : fs::directory_iterator(temporary))
    {
      if (entry.path().extension() == ".xml")
      {
        std::string copy = ReadTextFile(entry.path().string());
        // Done before the rename, so run/ never appears with parameters that still point to
        // run.tmp.
        SetParameterElement(copy, "output-directory", caseDir + "/run");
        WriteTextFileAtomically(entry.path().string(), copy);
      }
    }
    // Publishes the results in one step. If the process dies earlier, only run.tmp/ is left, and
    // the next attempt clears it.
    fs::rename(temporary, caseDir + "/run");
    fs::remove(runParameters);
    std::ostringstream line;
    // Adding 0.5 before the cast rounds to the nearest second: 12.6 becomes 13.
    line << "complete in " << static_cast<long>(seconds + 0.5) << " s";
    AppendHistory(caseDir, line.str());
    m_Layout.UpdateManifest();
    this->Export(id);
    return Outcome::Complete;
  }
  const std::string why = Reason(output, status);
  // The output file lies inside run.tmp/, so it has to be read for the reason and moved out before
  // that directory is removed.
  fs::rename(output, caseDir + "/failed-output.txt");
  fs::remove_all(temporary);
  fs::remove(runParameters);
  WriteTextFileAtomically(caseDir + "/error.txt", why + "\n");
  AppendHistory(caseDir, "failed: " + why);
  m_Layout.UpdateManifest();
  if (message != nullptr)
  {
    *message = why;
  }
  return Outcome::Failed;
}

void
CaseRunner::Export(const std::string & id)
{
  const std::string settings = m_Layout.Directory() + "/export.json";
  const std::string caseDir = m_Layout.CaseDirectory(id);
  // Without export.json the cohort does not export, and .exported marks a case already done. An
  // exporter that fails is recorded beside the case and leaves the outcome of Run unchanged.
  if (!fs::exists(settings) || fs::exists(caseDir + "/.exported"))
  {
    return;
  }
  const nlohmann::json e = nlohmann::json::parse(ReadTextFile(settings));
  const std::string    to = e["to"].get<std::string>();
  std::string          problem;
  if (m_Options.exporter.empty())
  {
    problem = "no kelvane-export found beside kelvane-cohort (give --export)";
  }
  else
  {
    fs::create_directories(to);
    // Appends into one dataset directory, and its dataset.json, must not
    // interleave: one exporter at a time per target, across hosts that share
    // the file system.
    const std::string lockFile = to + "/.kelvane-cohort-export.lock";
    const int         lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
    {
      problem = "cannot open " + lockFile + ": " + std::strerror(errno);
    }
    else
    {
      // This waits for its turn, unlike the case lock. SignalGuard's handlers are installed
      // without SA_RESTART, so a signal can break off the wait with EINTR, and it is then taken up
      // again.
      while (::flock(lock, LOCK_EX) != 0 && errno == EINTR)
      {
      }
      std::vector<std::string> argv = {
        m_Options.exporter, caseDir + "/run", "--layout", e["layout"].get<std::string>(), "--to", to, "--case", id
      };
      // Extra arguments from the settings follow the fixed ones, in the order in which they are
      // listed.
      for (const auto & a : e["arguments"])
      {
        argv.push_back(a.get<std::string>());
      }
      const std::string output = caseDir + "/export-output.txt";
      const int         status = WaitForChild(SpawnChild(argv, output, m_Options.threads));
      ::close(lock);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      {
        problem = Reason(output, status);
      }
    }
  }
  if (problem.empty())
  {
    fs::remove(caseDir + "/export-error.txt");
    // Opening the stream is enough to create the empty marker file that makes later calls return
    // early.
    std::ofstream(caseDir + "/.exported").flush();
    AppendHistory(caseDir, "exported");
  }
  else
  {
    // No marker is written here, so the next Run of this case tries the export again.
    WriteTextFileAtomically(caseDir + "/export-error.txt", problem + "\n");
    AppendHistory(caseDir, "export failed: " + problem);
  }
}

} // namespace vexa
