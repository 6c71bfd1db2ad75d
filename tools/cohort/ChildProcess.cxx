/*
 * Starts programs with fork and exec, reaps them, and locates executables on disk. SpawnChild
 * takes a path as argv[0], such as one FindTool returns, and gives back a pid that WaitForChild
 * turns into a raw wait status. FindTool begins its search at the folder of the path that
 * SelfExecutable reads from /proc.
 */
#include "tools/cohort/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace fs = std::filesystem;

pid_t
SpawnChild(const std::vector<std::string> & argv, const std::string & output, unsigned int threads, bool append)
{
  const pid_t pid = ::fork();
  if (pid < 0)
  {
    throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(errno));
  }
  if (pid == 0)
  {
    ::setpgid(0, 0);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd >= 0)
    {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // ITK's own filters would otherwise take every core in each job.
    const std::string t = std::to_string(threads);
    ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", t.c_str(), 1);
    std::vector<char *> args;
    for (const std::string & a : argv)
    {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails. The message goes to descriptor 2, which is the output file if
    // that could be opened, and _exit leaves without flushing stdio buffers copied from the
    // parent.
    const std::string message = "cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, message.data(), message.size());
    ::_exit(127);
  }
  return pid;
}

int
WaitForChild(pid_t pid)
{
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
  {
    // A signal only restarts the wait. Other errors, such as ECHILD for a pid already reaped, give
    // -1, which must be tested before the status macros are used.
    if (errno != EINTR)
    {
      return -1;
    }
  }
  return status;
}

std::string
SelfExecutable()
{
  std::error_code error;
  const fs::path  self = fs::read_symlink("/proc/self/exe", error);
  if (error)
  {
    throw std::runtime_error("cannot find the running executable: " + error.message());
  }
  return self.string();
}

std::string
FindTool(const std::string & name)
{
  auto usable = [](const fs::path & p)
  {
    std::error_code error;
    // access alone would also accept a folder, since folders carry the execute bit too.
    return fs::is_regular_file(p, error) && ::access(p.c_str(), X_OK) == 0;
  };
  const fs::path here = fs::path(SelfExecutable()).parent_path();
  for (const fs::path & dir : { here, here.parent_path(), here.parent_path().parent_path() })
  {
    if (usable(dir / name))
    {
      return (dir / name).string();
    }
  }
  // A sibling tool's folder, such as tools/export/ beside tools/cohort/.
  std::error_code error;
  // With the error code, a folder that cannot be listed gives an empty loop and the search moves
  // on to PATH.
  for (const auto & entry : fs::directory_iterator(here.parent_path(), error))
  {
    if (entry.is_directory(error) && usable(entry.path() / name))
    {
      return (entry.path() / name).string();
    }
  }
  if (const char * path = std::getenv("PATH"))
  {
    std::istringstream dirs(path);
    std::string        dir;
    while (std::getline(dirs, dir, ':'))
    {
      if (!dir.empty() && usable(fs::path(dir) / name))
      {
        return (fs::path(dir) / name).string();
      }
    }
  }
  return "";
}

} // namespace vexa
