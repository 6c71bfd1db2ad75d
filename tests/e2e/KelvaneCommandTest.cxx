/*
 * Runs the kelvane executable as a child process on small parameter files and checks its exit
 * status, its two output streams and the files it leaves. A test writes its input into the working
 * directory, calls Run, then compares the captured text with the expected messages and Tree with
 * the expected paths. The datasets named do not exist there, so even accepted parameters end in a
 * mesh error; the messages and files show how far a run got. Where the cases of a loop create the
 * output directory, it is removed between them.
 */
#include "params/ParameterListing.h"
#include "params/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using vexa_test::DefaultListing;
using vexa_test::ReadFile;
using vexa_test::ScratchDirectory;

// Run changes directory before execv, which does not search PATH, so this path has to be valid
// from the working directory too, as an absolute one is.
const std::string Executable = KELVANE_EXECUTABLE;
// The adjacent literals join at compile time, so the expected banner follows the version the build
// passes in.
const std::string Banner = "kelvane " KELVANE_VERSION ", brain tumour MR image simulator\n";

struct Result
{
  // Stays at -1000 if fork or waitpid fails, which cannot be mistaken for a real exit status, 0 to
  // 255.
  int         exitCode = -1000;
  std::string out;
  std::string err;
};

// Runs kelvane in a directory of its own; its standard output and error are
// captured in files beside that directory, so everything inside it was
// written by kelvane or by the test.
class KelvaneCommand : public ::testing::Test
{
protected:
  // GoogleTest makes a new fixture object for each test. mkdir fails on an existing path, so
  // passing this assertion means that the test starts in an empty directory; on failure the test
  // body is not run.
  void
  SetUp() override
  {
    m_Work = m_Root / "work";
    ASSERT_EQ(mkdir(m_Work.c_str(), 0755), 0);
  }

  // Blocks until kelvane ends. Because the output goes to files and not to pipes, the parent can
  // wait first and read afterwards, with no pipe buffer that could fill up and stall the child.
  Result
  Run(const std::vector<std::string> & arguments)
  {
    const std::string outPath = m_Root / "stdout.txt";
    const std::string errPath = m_Root / "stderr.txt";
    const pid_t       pid = fork();
    if (pid == 0)
    {
      // Opened before the change of directory, so a relative scratch path would still resolve.
      // O_TRUNC drops the text of the previous Run in the same test.
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || chdir(m_Work.c_str()) != 0)
      {
        // _exit skips the exit handlers and stdio buffers copied from the test process; a plain
        // exit could print buffered test output a second time.
        _exit(127);
      }
      // Descriptors 1 and 2 stay open across execv, so kelvane writes to the files without knowing
      // of them.
      dup2(out, 1);
      dup2(err, 2);
      // The pointers refer to strings owned by Executable and arguments, which live until execv
      // replaces the process. The first entry is the program's own name, and execv needs the null
      // pointer at the end.
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(Executable.c_str()));
      for (const std::string & a : arguments)
      {
        argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(Executable.c_str(), argv.data());
      // Reached only when execv fails, since on success it does not return. The test then sees
      // exit status 127 instead of the expected 255.
      _exit(127);
    }
    Result result;
    int    status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
    {
      // A child killed by a signal gets a value below -1000, for example -1011 for signal 11, so a
      // crash differs from both a normal exit and a failed fork.
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
  }

  // A parameter file "params.xml" in the working directory: a valid run
  // named "ds" whose dataset directory does not exist, with body's elements
  // after the defaults (the later element wins).
  void
  WriteParameters(const std::string & body, const std::string & outputDirectory = "out")
  {
    // The relative paths resolve in the working directory because Run changes to it first. body is
    // inserted unescaped, so a case has to pass complete elements unless it means to break the
    // file.
    vexa_test::WriteFile(Work("params.xml"),
                         "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n"
                         "<dataset-name>ds</dataset-name>\n"
                         "<input-directory>dataset</input-directory>\n"
                         "<output-directory>" +
                           outputDirectory +
                           "</output-directory>\n"
                           "<deformation-seed>dataset/seed.mha</deformation-seed>\n" +
                           body + "</tumor-simulation-parameters>\n");
  }

  std::string
  Work(const std::string & name) const
  {
    return m_Work + "/" + name;
  }

  std::set<std::string>
  Tree() const
  {
    return vexa_test::ListTree(m_Work);
  }

  // What a run leaves once it has got past the start-up: the output directory, a copy of the
  // parameters and the log. Runs refused by the later checks and runs stopped at the mesh both
  // leave exactly this set.
  const std::set<std::string> m_StartUpFiles{ "params.xml", "out", "out/ds.xml", "out/kelvane_ds.log" };

private:
  ScratchDirectory m_Root;
  std::string      m_Work;
};

const std::regex TimingLine("All simulation processes took 0 hours, 0 minutes, [0-9]+ seconds\n");

// compare limits the length to what text holds, so a text shorter than the prefix gives false and
// does not throw.
bool
StartsWith(const std::string & text, const std::string & prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(KelvaneCommand, UsageWithoutExactlyOneArgument)
{
  const std::vector<std::vector<std::string>> cases = { {}, { "a.xml", "b.xml" } };
  for (const auto & arguments : cases)
  {
    SCOPED_TRACE(arguments.size());
    const Result r = Run(arguments);
    // Only the low eight bits of an exit status reach the parent, so 255 is also how a status of
    // -1 would appear.
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    // The usage line shows the program name from argv[0], which Run sets to the full path.
    EXPECT_EQ(r.err, "Usage: " + Executable + " <params.xml> \n\n");
    EXPECT_TRUE(Tree().empty());
  }
}

// A valid run goes from the checks on to the loading of the dataset, which
// stops at the first file of the missing dataset directory.
TEST_F(KelvaneCommand, StartUpWritesCopyAndLog)
{
  // contrastType is the spelling that the listing and the copy must show. Names are accepted in
  // any case but echoed as written, so Uniform must not turn into uniform; an empty body leaves
  // the default, ring.
  const struct
  {
    const char * name;
    std::string  outputDirectory;
    std::string  body;
    std::string  contrastType;
  } cases[] = {
    { "output directory without slash", "out", "", "ring" },
    { "output directory with slash", "out/", "", "ring" },
    { "enhancement type in mixed case",
      "out",
      "<contrast-enhancement-type>Uniform</contrast-enhancement-type>\n",
      "Uniform" },
    { "enhancement type none", "out", "<contrast-enhancement-type>NONE</contrast-enhancement-type>\n", "NONE" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteParameters(c.body, c.outputDirectory);
    const Result r = Run({ "params.xml" });
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_NE(r.err.find("Cannot read the mesh dataset/mesh.vtk: no such file"), std::string::npos) << r.err;
    // One set serves for out and out/, so the trailing slash must make no difference to the paths
    // created.
    EXPECT_EQ(Tree(), m_StartUpFiles);

    // The start that the log and standard output have in common. Standard output has one more line
    // before it, the one naming the parameter file.
    const std::string head =
      Banner + DefaultListing("ds", "dataset", c.outputDirectory, "dataset/seed.mha", c.contrastType) + "\n";
    const std::string log = ReadFile(Work("out/kelvane_ds.log"));
    // An assertion, because substr below throws if the log is shorter than head.
    ASSERT_TRUE(StartsWith(log, head)) << log;
    EXPECT_TRUE(StartsWith(log.substr(head.size()), "Reading VTK mesh...\n")) << log;
    ASSERT_TRUE(StartsWith(r.out, "Reading params.xml...\n" + head)) << r.out;
    // What follows head in the log must also be the end of standard output. With a log of 1000
    // characters and a head of 900, the last 100 characters of both are compared.
    EXPECT_EQ(r.out.substr(r.out.size() - (log.size() - head.size())), log.substr(head.size()));

    const std::string copy = ReadFile(Work("out/ds.xml"));
    // The copy keeps the output directory as the file gave it, with or without the slash.
    EXPECT_TRUE(StartsWith(copy,
                           "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n"
                           "<dataset-name>ds</dataset-name>\n<input-directory>dataset</input-directory>\n"
                           "<output-directory>" +
                             c.outputDirectory + "</output-directory>\n"))
      << copy;
    EXPECT_NE(copy.find("<contrast-enhancement-type>" + c.contrastType + "</contrast-enhancement-type>\n"),
              std::string::npos);

    // Without this the next case could pass Tree on files left by this one. The error_code
    // overload reports a failure through its argument instead of throwing.
    std::error_code ignored;
    std::filesystem::remove_all(Work("out"), ignored);
  }
}

// The checks run after the banner and the listing, which are already logged.
TEST_F(KelvaneCommand, RunChecksRejectAfterListing)
{
  // Text that is no number reads as 0, so kappa abc must give the message of kappa 0. NaN must
  // fail too, which a test for kappa <= 0 would miss, since comparisons with NaN are false. The -1
  // cases are caught by the upper limits, 1024 and 32, so their messages do not speak of a sign.
  const struct
  {
    const char * name;
    std::string  body;
    std::string  message;
  } cases[] = {
    { "one infiltration step",
      "<infiltration-iterations>1</infiltration-iterations>",
      "Need at least two infiltration steps" },
    { "early time at the end",
      "<infiltration-early-time>1</infiltration-early-time>",
      "Early infiltration time is invalid" },
    // 0.1 x 7 is 0.70000000000000007 in double but rounds below 0.7 in float.
    { "early time at the end in single precision",
      "<infiltration-time-step>0.1</infiltration-time-step><infiltration-iterations>7</infiltration-iterations>"
      "<infiltration-early-time>0.7</infiltration-early-time>",
      "Early infiltration time is invalid" },
    // The early map is taken at the start of a step: 0, 0.5 with the defaults.
    { "early time after the start of the last step",
      "<infiltration-early-time>0.999</infiltration-early-time>",
      "Early infiltration time is invalid" },
    // 31 steps of 0.1 summed in float start the last step at 2.9999993.
    { "early time the summed clock never reaches",
      "<infiltration-time-step>0.1</infiltration-time-step><infiltration-iterations>31</infiltration-iterations>"
      "<infiltration-early-time>3</infiltration-early-time>",
      "Early infiltration time is invalid" },
    { "kappa 0", "<deformation-kappa>0</deformation-kappa>", "Deformation kappa must be > 0" },
    { "kappa abc", "<deformation-kappa>abc</deformation-kappa>", "Deformation kappa must be > 0" },
    { "kappa nan", "<deformation-kappa>nan</deformation-kappa>", "Deformation kappa must be > 0" },
    { "damping 0", "<deformation-damping>0</deformation-damping>", "Deformation damping must be > 0" },
    { "kappa inf", "<deformation-kappa>inf</deformation-kappa>", "Deformation kappa and damping must be finite" },
    { "early time nan",
      "<infiltration-early-time>nan</infiltration-early-time>",
      "Early infiltration time is invalid" },
    { "enhancement gaussian",
      "<contrast-enhancement-type>gaussian</contrast-enhancement-type>",
      "Unknown contrast enhancement mode" },
    { "threads from -1",
      "<number-of-threads>-1</number-of-threads>",
      "Number of simulation threads must be at most 1024" },
    { "bias degree from -1", "<t2-max-bias-degree>-1</t2-max-bias-degree>", "Max bias degree must be at most 32" },
    { "enhancement with blanks",
      "<contrast-enhancement-type> ring </contrast-enhancement-type>",
      "Unknown contrast enhancement mode" },
    { "noise model unknown",
      "<noise-model>poisson</noise-model>",
      "Unknown noise model \"poisson\" in <noise-model>: expected gaussian or rician" },
    { "noise model empty",
      "<noise-model></noise-model>",
      "Unknown noise model \"\" in <noise-model>: expected gaussian or rician" },
    { "edema threshold 0",
      "<edema-threshold>0</edema-threshold>",
      "Edema threshold must lie in (0, 1]: <edema-threshold> is 0" },
    { "edema threshold above 1",
      "<edema-threshold>1.5</edema-threshold>",
      "Edema threshold must lie in (0, 1]: <edema-threshold> is 1.5" },
    { "edema threshold nan",
      "<edema-threshold>nan</edema-threshold>",
      "Edema threshold must lie in (0, 1]: <edema-threshold> is nan" },
    { "edema threshold inf",
      "<edema-threshold>inf</edema-threshold>",
      "Edema threshold must lie in (0, 1]: <edema-threshold> is inf" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteParameters(c.body + "\n");
    const Result r = Run({ "params.xml" });
    EXPECT_EQ(r.exitCode, 255);
    // Compares the whole of standard error, so a second message or a warning would fail the case
    // as well.
    EXPECT_EQ(r.err, "Exception: " + c.message + "\n");
    // The copy and the log are already written when these checks refuse the run, unlike in
    // NothingWrittenWhenStartUpFails.
    EXPECT_EQ(Tree(), m_StartUpFiles);
    const std::string log = ReadFile(Work("out/kelvane_ds.log"));
    // Only the title is compared here, because the cases change values further down in the
    // listing.
    EXPECT_TRUE(StartsWith(log, Banner + "Tumor simulation parameters\n")) << log;
    // The listing is complete (its fixed part ends with the thread count, the
    // settings that differ from their defaults may follow) and ends with an
    // empty line.
    const std::string::size_type last = log.rfind("Number of simulation threads = ");
    ASSERT_NE(last, std::string::npos) << log;
    // The first empty line after the thread count has to be the last two characters of the log,
    // which shows that nothing was logged after the listing.
    EXPECT_EQ(log.find("\n\n", last), log.size() - 2) << log;
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n") << log;

    std::error_code ignored;
    std::filesystem::remove_all(Work("out"), ignored);
  }
}

// The solver settings are checked after the listing, which then shows them.
TEST_F(KelvaneCommand, SolverSettingsCheckedAfterListing)
{
  // The blank in " cg" has to come back inside the quotes: solver names are not trimmed before
  // they are compared.
  const struct
  {
    const char * body;
    const char * message;
  } cases[] = {
    { "<deformation-solver>gmres</deformation-solver>", "Unknown deformation-solver \"gmres\" (jacobi-gmres or cg)" },
    { "<infiltration-solver> cg</infiltration-solver>", "Unknown infiltration-solver \" cg\" (jacobi-gmres or cg)" },
    { "<solver-tolerance>0</solver-tolerance>", "solver-tolerance must be > 0" },
    { "<solver-tolerance>nan</solver-tolerance>", "solver-tolerance must be > 0" },
    { "<solver-max-iterations>0</solver-max-iterations>", "solver-max-iterations must be at least 1" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.body);
    WriteParameters(std::string(c.body) + "\n");
    const Result r = Run({ "params.xml" });
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.err, std::string("Exception: ") + c.message + "\n");
    // Only the last case sets this value, yet the line must appear in all of them, so changing one
    // solver setting must not hide the others.
    EXPECT_NE(ReadFile(Work("out/kelvane_ds.log")).find("Solver max iterations = "), std::string::npos);
    std::error_code ignored;
    std::filesystem::remove_all(Work("out"), ignored);
  }
}

// The example file documents every element with its default.
TEST_F(KelvaneCommand, ExampleFileHoldsTheDefaults)
{
  // Run from a copy, so that the example's relative paths resolve in the working directory and its
  // output lands there.
  vexa_test::WriteFile(Work("example.xml"), ReadFile(KELVANE_SOURCE_DIR "/examples/example.xml"));
  const Result r = Run({ "example.xml" });
  // The example's dataset is the phantom, which the test does not generate.
  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_NE(r.err.find("Cannot read the mesh data/phantom/mesh.vtk"), std::string::npos) << r.err;
  // The names come from the example and the rest from the defaults, so a value in the example that
  // drifts from its default breaks the match.
  const std::string head = Banner + DefaultListing("Vantrel", "data/phantom", "out", "data/phantom/seed.mha", "ring");
  EXPECT_TRUE(StartsWith(ReadFile(Work("out/kelvane_Vantrel.log")), head + "\n"));
  EXPECT_EQ(Tree(), (std::set<std::string>{ "example.xml", "out", "out/Vantrel.xml", "out/kelvane_Vantrel.log" }));
}

// With the default steps starting at 0 and 0.5, this is the latest early time that can be used.
// Together with the refused 0.999 it pins the limit from both sides.
TEST_F(KelvaneCommand, EarlyTimeAtTheStartOfTheLastStepIsAccepted)
{
  WriteParameters("<infiltration-early-time>0.5</infiltration-early-time>\n");
  const Result r = Run({ "params.xml" });
  // Past the checks: the run goes on to load the (missing) dataset.
  EXPECT_EQ(r.err.find("Early infiltration time is invalid"), std::string::npos) << r.err;
  // Needed besides the check above, since the absence of one message would also hold for a run
  // that died earlier.
  EXPECT_NE(ReadFile(Work("out/kelvane_ds.log")).find("Reading VTK mesh...\n"), std::string::npos);
  EXPECT_EQ(Tree(), m_StartUpFiles);
}

// The ends of the accepted ranges, and the names in any case, pass the checks.
TEST_F(KelvaneCommand, NoiseModelAndEdemaThresholdAccepted)
{
  // The threshold range (0, 1] contains 1 but not 0, so a small positive value tests its lower
  // end.
  for (const char * body : { "<noise-model>RICIAN</noise-model>",
                             "<noise-model>Gaussian</noise-model>",
                             "<edema-threshold>1</edema-threshold>",
                             "<edema-threshold>1e-6</edema-threshold>" })
  {
    SCOPED_TRACE(body);
    WriteParameters(std::string(body) + "\n");
    const Result r = Run({ "params.xml" });
    // The mesh error comes after the parameter checks, so finding it shows that the value was
    // accepted.
    EXPECT_NE(r.err.find("Cannot read the mesh"), std::string::npos) << r.err;
    std::error_code ignored;
    std::filesystem::remove_all(Work("out"), ignored);
  }
}

// Nothing may be created when the parameters or the output directory are
// unusable.
TEST_F(KelvaneCommand, NothingWrittenWhenStartUpFails)
{
  // Serves the last case, which names this regular file as its output directory. It is present in
  // the other cases too and so belongs to the expected tree.
  vexa_test::WriteFile(Work("file"), "x");
  // The messages quote the value as parsed, not as typed: abc appears as 0 and 1e300 as 1e+300. A
  // Poisson ratio of 0.5 is excluded because linear elasticity divides by 1 - 2 x ratio, which is
  // then 0. For missing/out the parent does not exist, and kelvane must not create it.
  const struct
  {
    const char * name;
    std::string  body;
    std::string  outputDirectory;
    std::string  err;
  } cases[] = {
    { "no seed file",
      "<deformation-seed></deformation-seed>",
      "out",
      "Exception: Invalid parameter values\ndeformation-seed: must not be empty\n" },
    { "negative iterations",
      "<deformation-iterations>-1</deformation-iterations>",
      "out",
      "Exception: Invalid parameter values\ndeformation-iterations = -1: must not be negative\n" },
    { "time step abc",
      "<infiltration-time-step>abc</infiltration-time-step>",
      "out",
      "Exception: Invalid parameter values\ninfiltration-time-step = 0: must be a finite number in (1e-10, 1e+06]\n" },
    // Values the mechanics or the images cannot use: refused before anything is written.
    { "Young modulus NaN",
      "<brain-young-modulus>nan</brain-young-modulus>",
      "out",
      "Exception: Invalid parameter values\nbrain-young-modulus = nan: must be a finite number in (0, 1e+09]\n" },
    { "Young modulus 1e300",
      "<falx-young-modulus>1e300</falx-young-modulus>",
      "out",
      "Exception: Invalid parameter values\nfalx-young-modulus = 1e+300: must be a finite number in (0, 1e+09]\n" },
    { "Poisson ratio 0.5",
      "<falx-poisson-ratio>0.5</falx-poisson-ratio>",
      "out",
      "Exception: Invalid parameter values\nfalx-poisson-ratio = 0.5: must be a finite number in (-1, 0.5)\n" },
    { "noise 1e20",
      "<flair-noise-stddev>1e20</flair-noise-stddev>",
      "out",
      "Exception: Invalid parameter values\nflair-noise-stddev = 1e+20: must be a finite number in [0, 1e+06]\n" },
    { "pressure inf",
      "<deformation-initial-pressure>inf</deformation-initial-pressure>",
      "out",
      "Exception: Invalid parameter values\ndeformation-initial-pressure = inf: must be a finite number in [0, "
      "1e+06]\n" },
    { "reaction inf",
      "<infiltration-reaction-coefficient>inf</infiltration-reaction-coefficient>",
      "out",
      "Exception: Invalid parameter values\ninfiltration-reaction-coefficient = inf: must be a finite number in [0, "
      "1e+06]\n" },
    { "dataset name with a slash",
      "<dataset-name>../escape</dataset-name>",
      "out",
      "Exception: Invalid dataset name \"../escape\": it must not contain \"/\"\n" },
    { "parent missing", "", "missing/out", "Cannot create directory: missing/out/\n" },
    { "a file in the way", "", "file", "Cannot create directory: file/\n" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteParameters(c.body + "\n", c.outputDirectory);
    const Result r = Run({ "params.xml" });
    EXPECT_EQ(r.exitCode, 255);
    // Neither banner nor listing may be printed, so these failures have to come before both.
    EXPECT_EQ(r.out, "Reading params.xml...\n");
    EXPECT_EQ(r.err, c.err);
    // Since no case creates an output directory, the loop has nothing to remove between runs.
    EXPECT_EQ(Tree(), (std::set<std::string>{ "params.xml", "file" }));
  }
}

// Integers beyond their 32-bit parameter are refused by the reader instead of
// wrapping into a value that would pass the checks.
TEST_F(KelvaneCommand, OutOfRangeIntegersAreRefused)
{
  // 2147483648 is one more than a signed 32-bit integer holds. Cut to 32 bits, 4294967296004 would
  // become 4 and 4294967297 would become 1, both plausible settings; the first value does not even
  // fit in 64 bits.
  const struct
  {
    const char * element;
    const char * value;
  } cases[] = {
    { "deformation-iterations", "-99999999999999999999" },
    { "infiltration-iterations", "2147483648" },
    { "flair-max-bias-degree", "4294967296004" },
    { "number-of-threads", "4294967297" },
    { "disable-background", "99999999999" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.element);
    WriteParameters(std::string("<") + c.element + ">" + c.value + "</" + c.element + ">\n");
    const Result r = Run({ "params.xml" });
    EXPECT_EQ(r.exitCode, 255);
    // Matches a part only: an ITK error also carries its place in the source, and the limits after
    // "outside" are left open.
    EXPECT_NE(r.err.find(std::string("Description: Invalid parameter value: ") + c.element + " = " + c.value +
                         " lies outside "),
              std::string::npos)
      << r.err;
    // Refused while the file is being read, before even the output directory is made.
    EXPECT_EQ(Tree(), (std::set<std::string>{ "params.xml" }));
  }
}

// A dataset name whose outputs would not fit the file system's name limit is
// refused before anything but the output directory exists.
TEST_F(KelvaneCommand, DatasetNameTooLongForTheFileSystem)
{
  // Replaces the name ds written earlier in the file. With 233 characters even kelvane_<name>.log,
  // at 245, fits the common limit of 255, so the check has to allow for longer output names than
  // the log's.
  WriteParameters("<dataset-name>" + std::string(233, 'n') + "</dataset-name>\n");
  const Result r = Run({ "params.xml" });
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("Exception: Invalid dataset name \"" + std::string(233, 'n') + "\": output names such as "),
            std::string::npos)
    << r.err;
  EXPECT_EQ(Tree(), (std::set<std::string>{ "params.xml", "out" }));
}

// More threads than the machine has are capped, with a line in the log.
TEST_F(KelvaneCommand, ThreadCountAboveTheHardwareIsCapped)
{
  // 1024 is the largest count the parameter check admits, so the request gets as far as the cap
  // instead of being refused.
  WriteParameters("<number-of-threads>1024</number-of-threads>\n");
  const Result      r = Run({ "params.xml" });
  const std::string log = ReadFile(Work("out/kelvane_ds.log"));
  const std::string cap = "Number of simulation threads capped at ";
  // Such a machine need not cap the count, so there is nothing to test. hardware_concurrency may
  // return 0 when the number is unknown, and the test then goes on.
  if (std::thread::hardware_concurrency() >= 1024)
  {
    GTEST_SKIP() << "this machine has 1024 hardware threads";
  }
  EXPECT_NE(log.find(cap), std::string::npos) << log;
  // Still the listing shows what the file asked for.
  EXPECT_NE(log.find("Number of simulation threads = 1024\n"), std::string::npos) << log;
}

TEST_F(KelvaneCommand, BadParameterFiles)
{
  ASSERT_EQ(mkdir(Work("dir.xml").c_str(), 0755), 0);
  vexa_test::WriteFile(Work("empty.xml"), "");
  // The literal is split because the hex escape would otherwise take the following E as another
  // digit. The length is given because the data contains zero bytes, at which a C string would
  // end.
  vexa_test::WriteFile(Work("binary.xml"),
                       std::string("\x7f"
                                   "ELF\x02\x01\x00\x00\xff",
                                   9));
  vexa_test::WriteFile(Work("malformed.xml"), "<tumor-simulation-parameters><a></b></tumor-simulation-parameters>");
  // Has no wrong token, only no end, while other.xml is well formed under a different root
  // element. Both must be reported like the empty file.
  vexa_test::WriteFile(Work("truncated.xml"), "<tumor-simulation-parameters><dataset-name>x");
  vexa_test::WriteFile(Work("other.xml"), "<parameters><dataset-name>x</dataset-name></parameters>");
  // Taken after the input files are written, so an unchanged tree after each run shows that
  // kelvane added nothing.
  const std::set<std::string> before = Tree();
  const struct
  {
    const char * file;
    std::string  err; // the whole of standard error, or a part of an ITK error
    bool         exact;
  } cases[] = {
    { "missing.xml", "Description: Can't open missing.xml\n", false },
    { "dir.xml", "Description: Can't open dir.xml: is a directory\n", false },
    { "empty.xml", "Failed creating XML object, bad input file?\n", true },
    { "binary.xml", "Description: not well-formed (invalid token) binary.xml\n", false },
    { "malformed.xml", "Description: mismatched tag malformed.xml\n", false },
    { "truncated.xml", "Failed creating XML object, bad input file?\n", true },
    { "other.xml", "Failed creating XML object, bad input file?\n", true },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.file);
    const Result r = Run({ c.file });
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, std::string("Reading ") + c.file + "...\n");
    // The messages not marked exact come from ITK exceptions, whose text also holds details that
    // vary between builds and runs, so only the opening and the description are compared.
    if (c.exact)
    {
      EXPECT_EQ(r.err, c.err);
    }
    else
    {
      EXPECT_TRUE(StartsWith(r.err, "\nitk::ExceptionObject (")) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(Tree(), before);
  }
}

TEST_F(KelvaneCommand, UnwritableLog)
{
  WriteParameters("");
  // The output directory already exists here, which kelvane has to accept in order to reach the
  // log.
  ASSERT_EQ(mkdir(Work("out").c_str(), 0755), 0);
  // A directory in the log's place makes opening it for writing fail even for root, whom file
  // permissions would not stop.
  ASSERT_EQ(mkdir(Work("out/kelvane_ds.log").c_str(), 0755), 0);
  const Result r = Run({ "params.xml" });
  EXPECT_EQ(r.exitCode, 255);
  // The failure is reported twice, once directly and once through the exception. The line number
  // is left open so that edits to Log.cxx do not break the test.
  const std::regex expected("\n\\[Log::SetOutputFileName\\] Failed to open out/kelvane_ds.log\n"
                            "Exception: vexa::Exception, in common/Log.cxx line [0-9]+\n"
                            "\\[Log::SetOutputFileName\\] Failed to open out/kelvane_ds.log\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
  // The log entry is the directory made above, but out/ds.xml can only come from kelvane, so the
  // copy must be written before the log is opened.
  EXPECT_EQ(Tree(), m_StartUpFiles);
}

} // namespace
