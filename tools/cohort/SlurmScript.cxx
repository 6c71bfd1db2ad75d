/*
 * Builds the text of a Slurm job array from the state that the cohort layout reports for its
 * cases. Write collects the 1-based numbers of the cases to run, shortens them through Ranges, and
 * takes the command from CohortPool::RunCaseCommand so that the array and the local pool start
 * cases alike. The arguments pass through shell quoting except the task number, which has to stay
 * open for expansion. The script and its log directory are placed under the cohort directory.
 */
#include "tools/cohort/SlurmScript.h"

#include <filesystem>
#include <sstream>

namespace vexa
{

namespace
{

// Single quotes for the shell.
std::string
Quote(const std::string & text)
{
  std::string out = "'";
  for (const char c : text)
  {
    // A quote inside the text closes the string, adds an escaped quote and opens a new string:
    // it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

} // namespace

std::string
SlurmScript::Ranges(const std::vector<std::size_t> & numbers)
{
  std::ostringstream out;
  // For 1, 2, 3, 5 the first pass moves j from 0 to 2 and prints "1-3"; i then jumps to 3 and
  // prints ",5". A repeated number ends a range, so 4, 4 gives "4,4".
  for (std::size_t i = 0; i < numbers.size();)
  {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
    {
      ++j;
    }
    out << (i == 0 ? "" : ",") << numbers[i];
    if (j > i)
    {
      out << "-" << numbers[j];
    }
    i = j + 1;
  }
  return out.str();
}

std::string
SlurmScript::Write(const CohortLayout & layout, const Options & options, std::size_t * tasks)
{
  const std::vector<std::string> ids = layout.ReadCaseIds();
  std::vector<std::size_t>       missing;
  for (std::size_t i = 0; i < ids.size(); ++i)
  {
    const CohortLayout::State state = layout.GetState(ids[i], false);
    if (state == CohortLayout::State::Pending || (state == CohortLayout::State::Failed && options.runner.retryFailed))
    {
      // Task numbers count from 1 in the order of ReadCaseIds, so the case at offset 0 is task 1.
      missing.push_back(i + 1);
    }
  }
  if (tasks != nullptr)
  {
    *tasks = missing.size();
  }
  // Returns before the directory is touched, so a script from an earlier call stays on disk.
  if (missing.empty())
  {
    return "";
  }
  const std::string dir = layout.Directory() + "/slurm";
  std::filesystem::create_directories(dir + "/logs");
  CohortPool::Options runner = options.runner;
  // Overrides the caller's thread count, so that a case is told to use as many threads as Slurm
  // allots CPUs.
  runner.threads = options.cpusPerTask;

  std::ostringstream s;
  s << "#!/bin/bash\n";
  s << "#SBATCH --job-name=kelvane-cohort\n";
  s << "#SBATCH --array=" << Ranges(missing);
  if (options.arrayLimit > 0)
  {
    s << "%" << options.arrayLimit;
  }
  s << "\n";
  s << "#SBATCH --cpus-per-task=" << options.cpusPerTask << "\n";
  s << "#SBATCH --ntasks=1\n";
  s << "#SBATCH --output=" << dir << "/logs/%A_%a.out\n";
  if (!options.partition.empty())
  {
    s << "#SBATCH --partition=" << options.partition << "\n";
  }
  if (!options.time.empty())
  {
    s << "#SBATCH --time=" << options.time << "\n";
  }
  if (!options.memory.empty())
  {
    s << "#SBATCH --mem=" << options.memory << "\n";
  }
  s << "# One task per case; a case that is complete already is left as it is,\n"
       "# so the script may be submitted again after an interruption.\n";
  s << "set -eu\n";
  s << "exec";
  const std::vector<std::string> argv =
    CohortPool::RunCaseCommand(runner, layout.Directory(), "${SLURM_ARRAY_TASK_ID}");
  for (const std::string & a : argv)
  {
    // Double quotes let the shell expand the variable inside the running task; single quotes would
    // pass its name literally.
    s << " " << (a == "${SLURM_ARRAY_TASK_ID}" ? "\"$SLURM_ARRAY_TASK_ID\"" : Quote(a));
  }
  s << "\n";
  const std::string script = dir + "/cohort.sbatch";
  WriteTextFileAtomically(script, s.str());
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  return script;
}

} // namespace vexa
