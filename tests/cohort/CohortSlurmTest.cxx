// A cohort submitted to a single-node Slurm that the test starts for itself
// (munged, slurmctld and slurmd on loopback ports, all files in a scratch
// directory) and stops again by the PIDs it started. Where those daemons are
// missing or do not come up, the test is skipped, never passed.

#include "CohortTestSupport.h"

#include "tools/cohort/CohortDesign.h"
#include "tools/cohort/CohortGenerator.h"
#include "tools/cohort/SlurmScript.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using vexa_test::ReadFile;

// A loopback port nobody listens on now.
int
FreePort()
{
  // The address is zeroed, so bind gets port 0 and the kernel picks a free port itself.
  const int   fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  int       port = 0;
  // After a successful bind, getsockname overwrites the address with the port the kernel chose. If
  // either call fails, port stays 0 and that is what the caller gets.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
  {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Polls ready about every 200 ms until it holds or the time is up. The predicate may do real work,
// such as running a command; it is never interrupted, so a slow one can carry the wait past the
// deadline.
bool
WaitUntil(const std::function<bool()> & ready, int seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (ready())
    {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last check, so that a condition which came true during the final sleep still counts. With
  // seconds at 0 this is the only check.
  return ready();
}

// Owns the daemons of one test: Start launches them in dependency order and records each PID, and
// the destructor ends whatever was recorded, also after a Start that gave up halfway. SLURM_CONF
// is set for the whole process, so two instances cannot be in use at once.
class LocalSlurm
{
public:
  explicit LocalSlurm(const std::string & dir)
    : m_Dir(dir)
  {
  }
  ~LocalSlurm()
  {
    // Last started, first stopped: slurmd, slurmctld, munged.
    for (auto pid = m_Pids.rbegin(); pid != m_Pids.rend(); ++pid)
    {
      ::kill(*pid, SIGTERM);
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs and its PID once it has ended
      // and been reaped. A daemon that ignores SIGTERM for 10 seconds is killed, and the blocking
      // wait then reaps it.
      if (!WaitUntil([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, 10))
      {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
      }
    }
    ::unsetenv("SLURM_CONF");
  }

  // Empty when running, else why not.
  std::string
  Start()
  {
    // Prerequisites are checked before anything is created or started, so a machine without Slurm
    // skips at once.
    for (const char * tool :
         { "/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch", "/usr/bin/sinfo" })
    {
      if (!fs::exists(tool))
      {
        return std::string(tool) + " is not installed";
      }
    }
    if (::geteuid() != 0)
    {
      return "the daemons need root";
    }
    fs::create_directories(m_Dir + "/state");
    fs::create_directories(m_Dir + "/spool");
    std::string        key(1024, '\0');
    std::random_device random;
    for (char & c : key)
    {
      // Keeps the low byte of each random draw, giving 1024 random key bytes.
      c = static_cast<char>(random());
    }
    vexa_test::WriteFile(m_Dir + "/munge.key", key);
    // munged refuses a key file that group or others can read, so the mode has to be narrowed
    // before it starts.
    fs::permissions(m_Dir + "/munge.key", fs::perms::owner_read | fs::perms::owner_write);
    // -F keeps munged in the foreground. Without it the daemon would fork away and the recorded
    // PID would no longer be the one to stop.
    m_Pids.push_back(vexa_test::Start({ "/usr/sbin/munged",
                                        "-F",
                                        "-f",
                                        "--key-file=" + m_Dir + "/munge.key",
                                        "--socket=" + m_Dir + "/munge.sock",
                                        "--pid-file=" + m_Dir + "/munged.pid",
                                        "--seed-file=" + m_Dir + "/munge.seed",
                                        "--log-file=" + m_Dir + "/munged.log" },
                                      m_Dir + "/munged.out"));
    // The socket is the sign that munged accepts requests. The Slurm daemons authenticate through
    // it, so they must not start earlier.
    if (!WaitUntil([&] { return fs::exists(m_Dir + "/munge.sock"); }, 10))
    {
      return "munged did not start: " + ReadFile(m_Dir + "/munged.out");
    }
    // The buffer is zero-filled and its last byte is withheld from gethostname, so the name is
    // terminated even when it is cut short.
    char host[256] = "";
    ::gethostname(host, sizeof(host) - 1);
    // Slurm knows a node by its short host name: "node7.lab" becomes "node7". Without a dot, find
    // gives npos and substr keeps the whole name.
    const std::string name = std::string(host).substr(0, std::string(host).find('.'));
    // hardware_concurrency may return 0 when the count is unknown, and a node needs at least one
    // CPU.
    const unsigned    cpus = std::max(1u, std::thread::hardware_concurrency());
    std::ofstream     conf(m_Dir + "/slurm.conf");
    // One node acts as controller and worker. The chosen plugins need neither cgroups nor an
    // accounting database, and CR_Core hands out single cores, so array tasks can run side by side
    // where the machine has several.
    conf << "ClusterName=kelvanetest\nSlurmctldHost=" << name << "(127.0.0.1)\n"
         << "SlurmctldPort=" << FreePort() << "\nSlurmdPort=" << FreePort() << "\n"
         << "SlurmUser=root\nSlurmdUser=root\nAuthType=auth/munge\nCredType=cred/munge\n"
         << "AuthInfo=socket=" << m_Dir << "/munge.sock\n"
         << "StateSaveLocation=" << m_Dir << "/state\nSlurmdSpoolDir=" << m_Dir << "/spool\n"
         << "SlurmctldPidFile=" << m_Dir << "/slurmctld.pid\nSlurmdPidFile=" << m_Dir << "/slurmd.pid\n"
         << "SlurmctldLogFile=" << m_Dir << "/slurmctld.log\nSlurmdLogFile=" << m_Dir << "/slurmd.log\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nSchedulerType=sched/builtin\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\n"
         << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
         << "NodeName=" << name << " NodeAddr=127.0.0.1 CPUs=" << cpus << " RealMemory=1000 State=UNKNOWN\n"
         << "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
    // Closing flushes the file; the daemons read it as soon as they start.
    conf.close();
    ::setenv("SLURM_CONF", (m_Dir + "/slurm.conf").c_str(), 1);
    // As with munged, -D keeps slurmctld and slurmd in the foreground so that their PIDs stay
    // valid for the destructor.
    m_Pids.push_back(
      vexa_test::Start({ "/usr/sbin/slurmctld", "-D", "-f", m_Dir + "/slurm.conf" }, m_Dir + "/ctld.out"));
    m_Pids.push_back(vexa_test::Start({ "/usr/sbin/slurmd", "-D", "-f", m_Dir + "/slurm.conf" }, m_Dir + "/d.out"));
    // Each poll runs sinfo to its end and searches the printed node state for "idle". Its exit
    // status is ignored, because sinfo may fail while the controller is still coming up.
    const bool idle = WaitUntil(
      [&]
      {
        vexa_test::Finish(vexa_test::Start({ "/usr/bin/sinfo", "-h", "-o", "%T" }, m_Dir + "/sinfo.txt"));
        return ReadFile(m_Dir + "/sinfo.txt").find("idle") != std::string::npos;
      },
      30);
    if (!idle)
    {
      return "the node did not come up: " + ReadFile(m_Dir + "/sinfo.txt") + ReadFile(m_Dir + "/ctld.out") +
             ReadFile(m_Dir + "/d.out");
    }
    return "";
  }

private:
  std::string      m_Dir;
  // In start order, which the destructor walks backwards.
  std::vector<int> m_Pids;
};

// Without Slurm: the script of a partly finished cohort lists only the
// cases still to run, with the task options.
TEST(CohortSlurm, ScriptListsTheUnfinishedCasesOnly)
{
  vexa_test::ScratchDirectory scratch("cohort-script");
  const std::string           cohort = vexa_test::GenerateCohort(vexa_test::TinyDesign(6, 2), scratch / "cohort");
  const vexa::CohortLayout    layout(cohort);
  // A run directory marks cases 1 and 3 as finished and error.txt marks case 6 as failed. That
  // leaves 2, 4 and 5, hence three tasks and the array "2,4-5", with "%2" from arrayLimit.
  for (const char * id : { "case-0001", "case-0003" })
  {
    fs::create_directory(layout.CaseDirectory(id) + "/run");
  }
  vexa_test::WriteFile(layout.CaseDirectory("case-0006") + "/error.txt", "exit status 1\n");
  vexa::SlurmScript::Options options;
  options.partition = "cpu";
  options.time = "1:00:00";
  options.memory = "4G";
  options.cpusPerTask = 3;
  options.arrayLimit = 2;
  options.runner.runner = "/opt/kelvane-cohort";
  // The space in the path checks that the script quotes its arguments for the shell.
  options.runner.kelvane = "/opt/kel vane";
  std::size_t       tasks = 0;
  const std::string script = ReadFile(vexa::SlurmScript::Write(layout, options, &tasks));
  EXPECT_EQ(tasks, 3u);
  for (const std::string & line :
       std::vector<std::string>{ "#SBATCH --array=2,4-5%2\n",
                                 "#SBATCH --cpus-per-task=3\n",
                                 "#SBATCH --partition=cpu\n",
                                 "#SBATCH --time=1:00:00\n",
                                 "#SBATCH --mem=4G\n",
                                 "#SBATCH --output=" + cohort + "/slurm/logs/%A_%a.out\n",
                                 "exec '/opt/kelvane-cohort' 'run-case' '" + cohort +
                                   "' \"$SLURM_ARRAY_TASK_ID\" '--threads-per-job' '3' '--kelvane' '/opt/kel vane'\n" })
  {
    EXPECT_NE(script.find(line), std::string::npos) << line << " not in\n" << script;
  }
  // With failed cases included, case 6 joins the range and "4-5" becomes "4-6".
  options.runner.retryFailed = true;
  EXPECT_NE(ReadFile(vexa::SlurmScript::Write(layout, options)).find("#SBATCH --array=2,4-6%2\n"), std::string::npos);
}

TEST(CohortSlurm, RunsAnArrayOfCasesAndResubmitsNothingOnceComplete)
{
  vexa_test::ScratchDirectory scratch("cohort-slurm");
  // Declared after scratch, so it is destroyed first and the daemons stop while their directory
  // still exists.
  LocalSlurm                  slurm(scratch / "slurm");
  const std::string           why = slurm.Start();
  if (!why.empty())
  {
    GTEST_SKIP() << "no local Slurm: " << why;
  }
  const std::string cohort = scratch / "cohort";
  vexa_test::GenerateCohort(vexa_test::TinyDesign(3, 8, R"({ "radius": 7 })", R"({ "infiltration-iterations": 2 })"),
                            cohort);

  const std::vector<std::string> submit = {
    vexa_test::kCohort, "slurm", cohort,     "--cpus-per-task", "1",
    "--time",           "10:00", "--submit", "--kelvane",       vexa_test::kKelvane
  };
  ASSERT_EQ(vexa_test::Finish(vexa_test::Start(submit, scratch / "submit.txt")), 0) << ReadFile(scratch / "submit.txt");
  const std::string answer = ReadFile(scratch / "submit.txt");
  // Takes the last line of the output. Searching from size - 2 steps over the final newline:
  // "wrote x\n12\n" has 11 characters, the search from 9 finds the newline at 7, and the rest is
  // "12\n". With a single line, npos + 1 wraps to 0 and the whole text is kept.
  const std::string job = answer.substr(answer.rfind('\n', answer.size() - 2) + 1, std::string::npos);
  const std::string id = job.substr(0, job.find('\n'));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << answer;
  // No array limit was passed, so no "%" part follows the range.
  EXPECT_NE(ReadFile(cohort + "/slurm/cohort.sbatch").find("#SBATCH --array=1-3\n"), std::string::npos);

  const bool done = WaitUntil(
    [&]
    {
      vexa_test::Finish(vexa_test::Start({ vexa_test::kCohort, "status", cohort }, scratch / "status.txt"));
      return ReadFile(scratch / "status.txt").find("complete 3,") != std::string::npos;
    },
    180);
  EXPECT_TRUE(done) << ReadFile(scratch / "status.txt");
  for (int task = 1; task <= 3; ++task)
  {
    const std::string log = cohort + "/slurm/logs/" + id + "_" + std::to_string(task) + ".out";
    // The log gets a wait of its own, so the test does not depend on it being written by the time
    // the status says complete.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find(": complete") != std::string::npos; }, 10))
      << log << ": " << ReadFile(log);
  }
  for (const auto & entry : fs::directory_iterator(cohort + "/cases"))
  {
    EXPECT_TRUE(fs::exists(entry.path() / "run/phantom-tiny_FLAIR.mha")) << entry.path();
    EXPECT_FALSE(fs::exists(entry.path() / "run.tmp")) << entry.path();
  }
  // The same command again must succeed without a new job, since all three cases are done.
  ASSERT_EQ(vexa_test::Finish(vexa_test::Start(submit, scratch / "again.txt")), 0);
  EXPECT_NE(ReadFile(scratch / "again.txt").find("nothing to submit"), std::string::npos)
    << ReadFile(scratch / "again.txt");
}

} // namespace
