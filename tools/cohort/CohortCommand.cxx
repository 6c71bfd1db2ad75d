/*
 * Command-line front end for making and running cohorts. main looks at the first argument: one of
 * four subcommand names selects a handler that works on an existing cohort directory, and anything
 * else is taken as a design file for Generate. Each branch of main declares its options first and
 * then passes its handler to CommandLine::Run, so an option a handler reads has to be declared in
 * the matching branch. Run, RunCase and Slurm share RunnerOptions, which settles the tool paths,
 * while Status only gathers and prints what CohortLayout reports.
 */
#include "phantom/CommandLine.h"
#include "tools/cohort/CaseRunner.h"
#include "tools/cohort/ChildProcess.h"
#include "tools/cohort/CohortGenerator.h"
#include "tools/cohort/CohortPool.h"
#include "tools/cohort/SlurmScript.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

void
AddToolOptions(vexa::CommandLine & cmd)
{
  cmd.AddOption("kelvane", "path", "The simulator. Default: the kelvane found beside kelvane-cohort, else on PATH.");
  cmd.AddOption("export",
                "path",
                "The exporter, for cohorts whose design exports. Default: the kelvane-export found beside "
                "kelvane-cohort, else on PATH.");
}

std::string
Tool(const vexa::CommandLine & cmd, const std::string & option, const std::string & name, bool required)
{
  // A path given by option is taken as it is, without the search or the executable test that
  // FindTool makes.
  const std::string path = cmd.Has(option) ? cmd.GetValue(option) : vexa::FindTool(name);
  if (required && path.empty())
  {
    throw std::runtime_error("cannot find " + name + " beside kelvane-cohort or on PATH; give --" + option);
  }
  // An absolute path still holds in a process with another working directory. An empty one stays
  // empty, so a caller can tell that an optional tool was not found.
  return path.empty() ? path : std::filesystem::absolute(path).string();
}

// Fills in only what the three running subcommands have in common. Job and thread counts are left
// to the callers, because each takes them from its own options.
vexa::CohortPool::Options
RunnerOptions(const vexa::CommandLine & cmd, const std::string & directory)
{
  vexa::CohortPool::Options o;
  o.runner = vexa::SelfExecutable();
  o.kelvane = Tool(cmd, "kelvane", "kelvane", true);
  // The presence of export.json in the cohort directory decides whether an exporter is looked for
  // at all. Even then it is not required: when none is found the path stays empty and no exception
  // is thrown here, unlike for the simulator.
  const bool exports = std::filesystem::exists(directory + "/export.json");
  o.exporter = exports ? Tool(cmd, "export", "kelvane-export", false) : "";
  o.retryFailed = cmd.Has("retry-failed");
  return o;
}

int
Generate(const vexa::CommandLine & cmd)
{
  // Reading comes first, so a design that fails its checks throws before the generator is given
  // the output directory.
  const vexa::CohortDesign design = vexa::CohortDesign::Read(cmd.GetArgument(0));
  vexa::CohortGenerator    generator;
  generator.SetNumberOfThreads(vexa::CommandLine::ParseUnsigned("threads", cmd.GetValue("threads", "0")));
  generator.SetProgress([](const std::string & line) { std::cout << "kelvane-cohort: " << line << std::endl; });
  const std::string directory = cmd.GetValue("output");
  generator.Generate(design, directory);
  // The design is copied from the file itself, in binary mode on both sides, so design.json keeps
  // the user's own text and layout instead of a rewritten form of the parsed values.
  std::ifstream in(cmd.GetArgument(0), std::ios::binary);
  std::ofstream(directory + "/design.json", std::ios::binary) << in.rdbuf();
  std::cout << "kelvane-cohort: wrote " << design.cases << " cases and " << directory << "/manifest.csv" << std::endl;
  return 0;
}

int
Run(const vexa::CommandLine & cmd)
{
  // Made absolute before it reaches the pool, so paths built from it do not depend on the working
  // directory.
  const std::string         directory = std::filesystem::absolute(cmd.GetArgument(0)).string();
  vexa::CohortPool::Options o = RunnerOptions(cmd, directory);
  o.jobs = vexa::CommandLine::ParseUnsigned("jobs", cmd.GetValue("jobs", "1"));
  o.threads = vexa::CommandLine::ParseUnsigned("threads-per-job", cmd.GetValue("threads-per-job", "2"));
  // Zero is refused here, whereas the --threads option of Generate accepts it with the meaning of
  // every core.
  if (o.jobs == 0 || o.threads == 0)
  {
    throw std::invalid_argument("--jobs and --threads-per-job must be at least 1");
  }
  return vexa::CohortPool(vexa::CohortLayout(directory), o).Run(std::cout);
}

int
RunCase(const vexa::CommandLine & cmd)
{
  const vexa::CohortLayout        layout(std::filesystem::absolute(cmd.GetArgument(0)).string());
  // The argument may be a number or a name; from here on only the resolved id is used, both for
  // running and for the printed line.
  const std::string               id = layout.FindCase(cmd.GetArgument(1));
  const vexa::CohortPool::Options o = RunnerOptions(cmd, layout.Directory());
  vexa::CaseRunner::Options       options;
  options.kelvane = o.kelvane;
  options.exporter = o.exporter;
  options.retryFailed = o.retryFailed;
  options.threads = vexa::CommandLine::ParseUnsigned("threads-per-job", cmd.GetValue("threads-per-job", "2"));
  std::string                     message;
  const vexa::CaseRunner::Outcome outcome = vexa::CaseRunner(layout, options).Run(id, &message);
  // Indexed by the numeric value of Outcome, so the texts must stay in the order of its
  // enumerators. Value 2, for example, prints "failed". A new outcome needs a text at its own
  // position, or the lookup below reads the wrong entry or runs past the end.
  static const char * const       said[] = {
          "complete",   "complete already", "failed", "failed before (see --retry-failed)", "being run by another process",
          "interrupted"
  };
  std::cout << cmd.GetName() << ": " << id << ": " << said[static_cast<int>(outcome)]
            << (message.empty() ? "" : ": " + message) << std::endl;
  // The outcome also becomes the exit code, so a calling script or a Slurm task can tell the
  // results apart without reading the text.
  return vexa::CaseRunner::ExitCode(outcome);
}

int
Slurm(const vexa::CommandLine & cmd)
{
  const vexa::CohortLayout   layout(std::filesystem::absolute(cmd.GetArgument(0)).string());
  vexa::SlurmScript::Options o;
  o.runner = RunnerOptions(cmd, layout.Directory());
  o.partition = cmd.GetValue("partition", "");
  o.time = cmd.GetValue("time", "");
  o.memory = cmd.GetValue("mem", "");
  o.cpusPerTask = vexa::CommandLine::ParseUnsigned("cpus-per-task", cmd.GetValue("cpus-per-task", "2"));
  o.arrayLimit = vexa::CommandLine::ParseUnsigned("array-limit", cmd.GetValue("array-limit", "0"));
  if (o.cpusPerTask == 0)
  {
    throw std::invalid_argument("--cpus-per-task must be at least 1");
  }
  std::size_t       tasks = 0;
  const std::string script = vexa::SlurmScript::Write(layout, o, &tasks);
  // An empty script path means that no task is left. It counts as success, and it returns before
  // --submit is looked at, so sbatch is not called for an empty array.
  if (script.empty())
  {
    std::cout << cmd.GetName() << ": every case is complete or failed; nothing to submit" << std::endl;
    return 0;
  }
  std::cout << cmd.GetName() << ": wrote " << script << " (" << tasks << " array tasks)" << std::endl;
  if (!cmd.Has("submit"))
  {
    return 0;
  }
  // Error output is merged into the pipe because popen reads only standard output; without it the
  // exception below could not quote the reason sbatch gives.
  const std::string command = "sbatch --parsable '" + script + "' 2>&1";
  FILE *            pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
  {
    throw std::runtime_error("cannot run sbatch");
  }
  std::string answer;
  char        buffer[256];
  // fgets delivers at most 255 characters at a time, so a longer line arrives in pieces and is
  // joined here. Reading to the end before pclose also keeps sbatch from being cut off while it
  // writes.
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
  {
    answer += buffer;
  }
  const int status = ::pclose(pipe);
  // Line ends are removed so that the error message stays on one line and the id prints bare. With
  // "1234;alpha" the text before the semicolon, "1234", is printed below; without a semicolon find
  // returns npos and substr keeps the whole answer.
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
  {
    answer.pop_back();
  }
  // The -1 of a failed pclose is tested first, as it is not a wait status that the macros can
  // decode.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
  {
    throw std::runtime_error("sbatch failed: " + (answer.empty() ? std::string("no output") : answer));
  }
  // --parsable prints "id" or "id;cluster".
  std::cout << answer.substr(0, answer.find(';')) << std::endl;
  return 0;
}

// Returns 0 even when cases have failed, so a script has to read the printed lines to learn of
// failures.
int
Status(const vexa::CommandLine & cmd)
{
  const vexa::CohortLayout layout(std::filesystem::absolute(cmd.GetArgument(0)).string());
  // One slot for each State by its numeric value: 0 pending, 1 running, 2 complete, 3 failed, as
  // the summary line below reads them. A further state would need a fifth slot.
  std::size_t              counts[4] = { 0, 0, 0, 0 };
  std::vector<std::string> failures, exports;
  for (const std::string & id : layout.ReadCaseIds())
  {
    const vexa::CohortLayout::State state = layout.GetState(id, true);
    ++counts[static_cast<int>(state)];
    if (state == vexa::CohortLayout::State::Failed)
    {
      failures.push_back(id + ": " + layout.GetError(id));
    }
    // Checked apart from the state, so a case whose simulation is complete can still be listed for
    // a failed export, and one case can appear in both lists.
    if (std::filesystem::exists(layout.CaseDirectory(id) + "/export-error.txt"))
    {
      exports.push_back(id);
    }
  }
  layout.UpdateManifest();
  std::cout << "complete " << counts[2] << ", running " << counts[1] << ", failed " << counts[3] << ", pending "
            << counts[0] << std::endl;
  for (const std::string & f : failures)
  {
    std::cout << "failed " << f << std::endl;
  }
  for (const std::string & e : exports)
  {
    std::cout << "export failed " << e << " (see " << layout.CaseDirectory(e) << "/export-error.txt)" << std::endl;
  }
  return 0;
}

} // namespace

int
main(int argc, char ** argv)
{
  // Without arguments this is empty and falls through to the design form. A design file that is
  // itself called "run" has to be given as "./run" to be taken as a design.
  const std::string         sub = argc > 1 ? argv[1] : "";
  std::vector<const char *> args(argv, argv + argc);
  if (sub == "run" || sub == "run-case" || sub == "slurm" || sub == "status")
  {
    // Drops the subcommand so that the rest parses like a plain command: "kelvane-cohort run DIR
    // --jobs 4" becomes "kelvane-cohort DIR --jobs 4", and DIR is argument 0 in the handlers.
    args.erase(args.begin() + 1);
    const std::string synopsis = sub == "run"        ? "run a cohort's cases on this machine"
                                 : sub == "run-case" ? "run one case of a cohort"
                                 : sub == "slurm"    ? "write, and submit, a Slurm job array for a cohort"
                                                     : "summarise a cohort's cases";
    vexa::CommandLine cmd("kelvane-cohort " + sub, synopsis);
    cmd.AddArgument("cohort", "The cohort directory written by kelvane-cohort DESIGN -o DIR.");
    // Returns before the running options are added, so status does not declare --retry-failed or
    // the tool paths.
    if (sub == "status")
    {
      cmd.AddDescription("Counts the complete, running, failed and pending cases from the files on disk, "
                         "however they ran, lists the failures with their errors, and brings manifest.csv up "
                         "to date.");
      return cmd.Run(static_cast<int>(args.size()), args.data(), Status);
    }
    // Must follow the "cohort" argument, since RunCase reads the case as argument 1.
    if (sub == "run-case")
    {
      cmd.AddArgument("case", "The case: its number from 1 in manifest order, or its name.");
    }
    cmd.AddOption("threads-per-job", "T", "Threads of each simulation. Default: 2.");
    cmd.AddOption("retry-failed", "", "Runs the failed cases again; otherwise they are left as they are.");
    AddToolOptions(cmd);
    if (sub == "run")
    {
      cmd.AddDescription("Runs the unfinished cases on this machine, J at a time, with one progress line. A case "
                         "runs into run.tmp/ and is renamed to run/ when complete, so after an interruption "
                         "(SIGTERM, SIGINT) running again keeps the complete cases and redoes the rest. A failed "
                         "case is recorded in manifest.csv with its error and the others go on.");
      cmd.AddOption("jobs", "J", "Cases at a time. Default: 1.");
      return cmd.Run(static_cast<int>(args.size()), args.data(), Run);
    }
    if (sub == "run-case")
    {
      cmd.AddDescription("Runs one case as \"run\" does, unless it is complete or another process runs it; the "
                         "per-task runner of the Slurm script.");
      return cmd.Run(static_cast<int>(args.size()), args.data(), RunCase);
    }
    // Only slurm gets this far, because the three other subcommands have returned above.
    cmd.AddDescription("Writes slurm/cohort.sbatch, a job array with one task per unfinished case, each "
                       "running \"kelvane-cohort run-case\", with logs in slurm/logs/. Submitting again after an "
                       "interruption runs only what is missing.");
    cmd.AddOption("partition", "P", "Slurm partition. Default: the cluster's default.");
    cmd.AddOption("time", "T", "Time limit of each task, as sbatch takes it (e.g. 1:00:00).");
    cmd.AddOption(
      "cpus-per-task", "C", "Cores of each task, which are also the threads of its simulation. Default: 2.");
    cmd.AddOption("mem", "M", "Memory of each task, as sbatch takes it (e.g. 4G).");
    cmd.AddOption("array-limit", "K", "At most K tasks at once. Default: no limit.");
    cmd.AddOption("submit", "", "Submits the script with sbatch and prints the job id.");
    return cmd.Run(static_cast<int>(args.size()), args.data(), Slurm);
  }

  // Only an argument that is exactly "-o" is replaced, so "-oDIR" passes through unchanged. The
  // new pointer refers to a string literal, which outlives the parsing.
  for (auto & a : args)
  {
    if (std::string(a) == "-o")
    {
      a = "--output";
    }
  }
  vexa::CommandLine cmd("kelvane-cohort", "write a cohort of varied simulation cases from a design");
  cmd.AddArgument("design", "The cohort design, a JSON file (see examples/cohort.json).");
  cmd.AddDescription("Writes DIR/cases/<case>/params.xml and seed.mha for every case, the phantom datasets the "
                     "design names (in DIR/datasets/), and DIR/manifest.csv with each case's sampled values. The "
                     "same design and master seed always give the same files.");
  cmd.AddDescription("Then: kelvane-cohort run DIR [--jobs J --threads-per-job T] [--retry-failed]; "
                     "kelvane-cohort slurm DIR [--partition P --time T --cpus-per-task C --mem M --array-limit K] "
                     "[--submit]; kelvane-cohort status DIR; kelvane-cohort run-case DIR INDEX. Each has --help.");
  cmd.AddOption("output", "DIR", "The cohort directory to write (also -o). Required.");
  cmd.AddOption("threads", "N", "Threads for generating phantoms; 0 uses every core. Default: 0.");
  return cmd.Run(static_cast<int>(args.size()), args.data(), Generate);
}
