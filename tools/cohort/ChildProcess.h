#ifndef vexa_ChildProcess_h
#define vexa_ChildProcess_h

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexa
{

// Starts argv (argv[0] a path) in its own process group, standard output and
// error going to the file (appended or replaced), with ITK's default thread
// count set for it. Open descriptors without close-on-exec, such as a lock,
// stay with the child.
pid_t
SpawnChild(const std::vector<std::string> & argv,
           const std::string &              output,
           unsigned int                     threads,
           bool                             append = false);

// Waits for the child, through interruptions by signals; its wait status.
int
WaitForChild(pid_t pid);

// A tool by name: beside the running executable, in its build tree (the
// folders of the two levels above it and their subfolders), else on PATH.
// Empty when not found.
std::string
FindTool(const std::string & name);

// The running executable's absolute path.
std::string
SelfExecutable();

} // namespace vexa

#endif
