/*
 * Runs the phantom generator and the simulation as child processes and hands their exit codes,
 * console text and output paths to the tests. The phantom's params.xml serves as a template: its
 * elements are replaced per request, and the result is written to a working directory of the
 * request's own. All runs of a batch are started before the first is waited for, so they overlap
 * in time.
 */
#include "SimulationRuns.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa
{
namespace simulation
{

namespace
{

const std::string Executable = KELVANE_EXECUTABLE;
const std::string PhantomExecutable = KELVANE_PHANTOM_EXECUTABLE;

void
WriteFile(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out)
  {
    throw std::runtime_error("cannot write " + path);
  }
}

// Starts program with arguments in directory; its standard output and error
// go to the two files.
pid_t
Start(const std::string &              program,
      const std::vector<std::string> & arguments,
      const std::string &              directory,
      const std::string &              outFile,
      const std::string &              errFile)
{
  // The pointers refer to the caller's strings, which outlive the fork; execv needs the closing
  // null pointer.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string & a : arguments)
  {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0)
  {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(directory.c_str()) != 0)
    {
      // _exit skips the exit handlers and stream buffers inherited from the test process, which
      // would otherwise run or be flushed twice.
      _exit(127);
    }
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0)
  {
    throw std::runtime_error("cannot start " + program);
  }
  return pid;
}

// One int tells three endings apart: 0 to 255 is an exit code, -1000 minus the signal number a
// death by signal (SIGTERM, 15, gives -1015), and -2000 a failed wait.
int
Wait(pid_t pid)
{
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
  {
    return -2000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

} // namespace

const std::string &
PhantomDataset()
{
  // Generated on the first call and shared afterwards; if the generator fails, the exception
  // leaves the static unset and the next call tries again.
  static const std::string dataset = []
  {
    const std::string root = MakeScratchDirectory("simulation-phantom");
    const std::string directory = root + "/dataset";
    const pid_t       pid = Start(PhantomExecutable,
                            { "--preset", "tiny", "--quiet", directory },
                            root,
                            root + "/phantom-out.txt",
                            root + "/phantom-err.txt");
    if (Wait(pid) != 0)
    {
      throw std::runtime_error("kelvane-phantom failed: " + ReadFile(root + "/phantom-err.txt"));
    }
    return directory;
  }();
  return dataset;
}

// Plain text search for the first opening and closing tag, so a tag with attributes is not found.
// An empty element gives an empty string, a missing one throws.
std::string
ElementText(const std::string & xml, const std::string & element)
{
  const std::string            open = "<" + element + ">";
  const std::string::size_type begin = xml.find(open);
  const std::string::size_type end = xml.find("</" + element + ">");
  if (begin == std::string::npos || end == std::string::npos || end < begin)
  {
    throw std::runtime_error("the parameter file has no element " + element);
  }
  return xml.substr(begin + open.size(), end - begin - open.size());
}

std::string
WithElements(std::string xml, const ElementList & elements)
{
  for (const auto & [element, text] : elements)
  {
    // Looked up afresh in the edited text, so when an element is listed twice the later value
    // wins.
    const std::string old = ElementText(xml, element);
    const std::string open = "<" + element + ">";
    xml.replace(xml.find(open) + open.size(), old.size(), text);
  }
  return xml;
}

std::map<std::string, RunResult>
RunConcurrently(const std::vector<RunRequest> & requests)
{
  const std::string dataset = PhantomDataset();
  const std::string phantomParameters = ReadFile(dataset + "/params.xml");
  const std::string root = MakeScratchDirectory("simulation-runs");

  std::map<std::string, RunResult> results;
  std::vector<pid_t>               pids;
  for (const RunRequest & request : requests)
  {
    RunResult &       r = results[request.name];
    const std::string work = root + "/" + request.name;
    std::filesystem::create_directories(work);
    r.name = request.name;
    r.outputDirectory = work + "/out";
    r.datasetDirectory = dataset;
    if (!request.sameFileAs.empty())
    {
      // The named request must come earlier in the list, or at() throws.
      const RunResult & first = results.at(request.sameFileAs);
      r.parameterFile = first.parameterFile;
      r.datasetName = first.datasetName;
      r.datasetDirectory = first.datasetDirectory;
    }
    else
    {
      // Relative to the child's working directory, so two runs of the same parameter file still
      // write to separate places. The request's own elements are appended last and can override
      // this, but outputDirectory keeps naming work/out.
      ElementList elements = { { "output-directory", "out" } };
      if (request.changeDataset)
      {
        // The change is made on a private copy, since other runs read the shared dataset.
        r.datasetDirectory = work + "/dataset";
        std::filesystem::copy(dataset, r.datasetDirectory, std::filesystem::copy_options::recursive);
        request.changeDataset(r.datasetDirectory);
        elements.push_back({ "input-directory", r.datasetDirectory });
        elements.push_back({ "deformation-seed", r.datasetDirectory + "/seed.mha" });
      }
      elements.insert(elements.end(), request.elements.begin(), request.elements.end());
      const std::string parameters = WithElements(phantomParameters, elements);
      r.parameterFile = work + "/params.xml";
      r.datasetName = ElementText(parameters, "dataset-name");
      WriteFile(r.parameterFile, parameters);
    }
    pids.push_back(Start(Executable, { r.parameterFile }, work, work + "/stdout.txt", work + "/stderr.txt"));
  }
  for (std::size_t i = 0; i < requests.size(); ++i)
  {
    RunResult &       r = results[requests[i].name];
    const std::string work = root + "/" + requests[i].name;
    // Waiting in list order blocks no child, as their output goes to files, which are complete
    // once the process has ended.
    r.exitCode = Wait(pids[i]);
    r.out = ReadFile(work + "/stdout.txt");
    r.err = ReadFile(work + "/stderr.txt");
  }
  return results;
}

int
StartKelvane(const std::string & parameterFile, const std::string & directory)
{
  return Start(Executable, { parameterFile }, directory, directory + "/stdout.txt", directory + "/stderr.txt");
}

int
WaitFor(int pid)
{
  return Wait(pid);
}

// A file that cannot be opened reads as empty, which lets a test poll a log before it exists.
std::string
ReadFile(const std::string & path)
{
  std::ifstream      in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string>
ListFiles(const std::string & directory)
{
  std::vector<std::string> files;
  std::error_code          error;
  for (const auto & entry : std::filesystem::recursive_directory_iterator(directory, error))
  {
    if (entry.is_regular_file())
    {
      files.push_back(std::filesystem::relative(entry.path(), directory).string());
    }
  }
  // Directory iteration has no fixed order; sorting makes lists of two runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

} // namespace simulation
} // namespace vexa
