// Running a cohort on this machine: interruption and resumption with the real
// simulator, and failures, retries and exports with stand-in tools.

#include "CohortTestSupport.h"

#include "tools/cohort/CohortDesign.h"
#include "tools/cohort/CohortGenerator.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using vexa_test::kCohort;
using vexa_test::ReadFile;

// Sorted, because a directory is listed in no particular order.
std::vector<std::string>
Cases(const std::string & cohort)
{
  std::vector<std::string> ids;
  for (const auto & entry : fs::directory_iterator(cohort + "/cases"))
  {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Counts overlapping matches too, as the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t
Count(const std::string & text, const std::string & word)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
  {
    ++n;
  }
  return n;
}

// Stops a real run midway, then starts the same command again. The second run must finish what is
// left, redo the interrupted cases and leave the completed ones alone.
TEST(CohortRun, ResumesAfterSigtermWithEveryCaseCompletedOnce)
{
  vexa_test::ScratchDirectory    scratch("cohort-run");
  const std::string              cohort = vexa_test::GenerateCohort(vexa_test::TinyDesign(4,
                                                                             3,
                                                                             R"({ "radius": {"uniform": [6, 9]} })",
                                                                             R"({ "infiltration-iterations": 2,
                                                                 "deformation-initial-pressure": {"uniform": [1, 3]} })"),
                                                       scratch / "cohort");
  // Two jobs for four cases, so that when the first case completes another can be under way and
  // others still wait.
  const std::vector<std::string> run = { kCohort,  "run",       cohort,
                                         "--jobs", "2",         "--threads-per-job",
                                         "2",      "--kelvane", vexa_test::kKelvane };
  const int                      pid = vexa_test::Start(run, scratch / "first.txt");

  // Stop once one case is complete while others are half-written.
  auto has = [&](const std::string & name)
  {
    std::size_t n = 0;
    // Counts the cases whose folder holds the given entry. A case works in run.tmp and has run
    // once it is complete, so the two names tell its state.
    for (const std::string & id : Cases(cohort))
    {
      n += fs::exists(cohort + "/cases/" + id + "/" + name);
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls until both states are seen at once. After 120 seconds the loop gives up, and the
  // assertion below prints the output of a run that completed nothing.
  while (!(has("run") >= 1 && has("run.tmp") >= 1) && std::chrono::steady_clock::now() < deadline)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(has("run"), 1u) << ReadFile(scratch / "first.txt");
  ::kill(pid, SIGTERM);
  // 143 is 128 + 15, the shell's convention for a process ended by SIGTERM.
  EXPECT_EQ(vexa_test::Finish(pid), 143) << ReadFile(scratch / "first.txt");
  EXPECT_EQ(has("run.tmp"), 0u) << "a half-written case was left";
  // With all four cases complete, nothing would be left for the second run to resume.
  EXPECT_LT(has("run"), 4u) << "the cohort ended before it was stopped";

  // Notes the inode of each finished results folder. A case run again would get a new folder under
  // the same name, which the inode shows and the path would not.
  std::map<std::string, ino_t> before;
  for (const std::string & id : Cases(cohort))
  {
    struct stat s = {};
    if (::stat((cohort + "/cases/" + id + "/run").c_str(), &s) == 0)
    {
      before[id] = s.st_ino;
    }
  }
  EXPECT_EQ(vexa_test::Finish(vexa_test::Start(run, scratch / "second.txt")), 0) << ReadFile(scratch / "second.txt");
  for (const std::string & id : Cases(cohort))
  {
    SCOPED_TRACE(id);
    const std::string dir = cohort + "/cases/" + id;
    EXPECT_FALSE(fs::exists(dir + "/run.tmp"));
    EXPECT_TRUE(fs::exists(dir + "/run/phantom-tiny_T1.mha"));
    // The history spans both runs, so one completion line per case shows that no case was
    // completed twice.
    EXPECT_EQ(Count(ReadFile(dir + "/history.log"), " complete in "), 1u) << ReadFile(dir + "/history.log");
    if (before.count(id) != 0)
    {
      struct stat s = {};
      ::stat((dir + "/run").c_str(), &s);
      EXPECT_EQ(s.st_ino, before[id]) << "a complete case was run again";
    }
    // The results' copy of the parameters names where they are now.
    EXPECT_NE(ReadFile(dir + "/run/phantom-tiny.xml").find("<output-directory>" + dir + "/run</output-directory>"),
              std::string::npos);
  }
  EXPECT_EQ(Count(ReadFile(cohort + "/manifest.csv"), ",complete,"), 4u);
  vexa_test::Finish(vexa_test::Start({ kCohort, "status", cohort }, scratch / "status.txt"));
  EXPECT_NE(ReadFile(scratch / "status.txt").find("complete 4, running 0, failed 0, pending 0"), std::string::npos)
    << ReadFile(scratch / "status.txt");
}

TEST(CohortRun, RecordsFailuresRetriesThemAndExportsOneCaseAtATime)
{
  vexa_test::ScratchDirectory scratch("cohort-fail");
  const std::string           marker = scratch / "fail";
  vexa_test::WriteFile(marker, "");
  const std::string kelvane = scratch / "kelvane";
  vexa_test::WriteFile(kelvane,
                       "#!/bin/sh\nif [ -e '" + marker +
                         "' ]; then echo 'Exception: boom, in the stand-in'; exit 255; fi\n"
                         "echo 'All simulation processes took 0 hours, 0 minutes, 0 seconds'\n");
  // Overlapping exports would find the other's directory.
  const std::string exporter = scratch / "kelvane-export";
  // Creating a directory fails if it already exists, so "busy" works as a lock, and the pause
  // gives a second export time to run into it. Each success adds a line with the case and the
  // layout, such as "<case> brats".
  vexa_test::WriteFile(exporter,
                       "#!/bin/sh\nmkdir \"$5/busy\" || exit 1\nsleep 0.2\necho \"$7 $3\" >> \"$5/exported.txt\"\n"
                       "rmdir \"$5/busy\"\n");
  fs::permissions(kelvane, fs::perms::owner_all);
  fs::permissions(exporter, fs::perms::owner_all);
  const std::string to = scratch / "exported";
  const std::string cohort = vexa_test::GenerateCohort(
    vexa_test::TinyDesign(3, 1, "{}", "{}", R"("export": { "layout": "brats", "to": ")" + to + "\" }"),
    scratch / "cohort");
  // As many jobs as cases, so all three can finish together and their exports would overlap if
  // nothing kept them apart.
  std::vector<std::string> run = { kCohort, "run", cohort, "--jobs", "3", "--kelvane", kelvane, "--export", exporter };

  EXPECT_EQ(vexa_test::Finish(vexa_test::Start(run, scratch / "out.txt")), 1);
  // The message contains a comma, so the manifest has to quote it; the opening quote is part of
  // the expected text.
  EXPECT_EQ(Count(ReadFile(cohort + "/manifest.csv"), ",failed,\"exit status 255: Exception: boom"), 3u)
    << ReadFile(cohort + "/manifest.csv");
  EXPECT_EQ(vexa_test::Finish(vexa_test::Start(run, scratch / "out.txt")), 1);
  // The second run still reports failure, yet each history holds a single failure, so the cases
  // were not started again.
  for (const std::string & id : Cases(cohort))
  {
    EXPECT_EQ(Count(ReadFile(cohort + "/cases/" + id + "/history.log"), "failed:"), 1u) << "retried unasked";
    EXPECT_FALSE(fs::exists(cohort + "/cases/" + id + "/run.tmp"));
  }

  fs::remove(marker);
  run.push_back("--retry-failed");
  EXPECT_EQ(vexa_test::Finish(vexa_test::Start(run, scratch / "out.txt")), 0) << ReadFile(scratch / "out.txt");
  // The empty last field shows that a successful retry also clears the earlier error message.
  EXPECT_EQ(Count(ReadFile(cohort + "/manifest.csv"), ",complete,\n"), 3u) << ReadFile(cohort + "/manifest.csv");
  const std::string exported = ReadFile(to + "/exported.txt");
  for (const std::string & id : Cases(cohort))
  {
    // Exactly one line per case: none was skipped, and none exported twice.
    EXPECT_EQ(Count(exported, id + " brats"), 1u) << exported;
    EXPECT_FALSE(fs::exists(cohort + "/cases/" + id + "/export-error.txt"))
      << ReadFile(cohort + "/cases/" + id + "/export-error.txt");
  }
}

} // namespace
