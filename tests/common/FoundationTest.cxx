/*
 * Checks the basic services for errors, logging, paths and timing by what they leave behind:
 * captured stdout and stderr, file contents and return values. Messages are mostly compared in
 * full, so their wording and newlines are part of what is tested. The steps of the log test act on
 * one log object and depend on their order, since each inherits the output file and echo flag of
 * the one before.
 */
#include "common/Exception.h"
#include "common/Log.h"
#include "common/PathUtilities.h"
#include "common/Timer.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string
ReadFile(const std::string & path)
{
  std::ifstream     in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Exception, RaiseWritesStderrLogsLocationAndThrows)
{
  // Capturing begins before the raise because the macro itself writes to both streams before it
  // throws.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::string text;
  try
  {
    vexaExceptionAtMacro("kelvane/Example", 42, "bad value = " << 7);
  }
  catch (const std::exception & e)
  {
    text = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "vexa::Exception, in kelvane/Example line 42\nbad value = 7");
  EXPECT_EQ(err, "\nbad value = 7\n");
  // The log echo carries the location alone, without a newline.
  EXPECT_NE(out.find("vexa::Exception, in kelvane/Example line 42"), std::string::npos);
  // The message itself goes to stderr only.
  EXPECT_EQ(out.find("bad value"), std::string::npos);

  vexa::Exception empty;
  EXPECT_STREQ(empty.what(), "");
  vexa::Exception copy(vexa::Exception("abc"));
  EXPECT_STREQ(copy.what(), "abc");
}

TEST(Log, WritesToFileAndEchoes)
{
  vexa::Log *                       log = vexa::Log::GetInstance();
  const vexa_test::ScratchDirectory scratch;
  const std::string &               dir = scratch.Path();
  const std::string                 path = dir + "/run.log";

  testing::internal::CaptureStdout();
  // The cast selects the const char * overload, as a bare nullptr would also fit std::string. A
  // null argument is reported as text and does not throw.
  log->WriteString(static_cast<const char *>(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Log::WriteString] NULL argument\n");

  log->SetOutputFileName(path);
  // With the echo off, the text must reach the file but not stdout.
  log->SetEcho(false);
  testing::internal::CaptureStdout();
  log->WriteString("All simulation processes took ");
  log->WriteString(std::string("0 hours\n"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  log->SetEcho(true);
  testing::internal::CaptureStdout();
  log->WriteString("echoed\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "echoed\n");
  // The log still holds the file open here, so this also checks that writes are not left in a
  // buffer.
  EXPECT_EQ(ReadFile(path),
            "All simulation processes took 0 hours\necho"
            "ed\n");

  // Reopening truncates.
  log->SetOutputFileName(path);
  log->WriteString("fresh");
  EXPECT_EQ(ReadFile(path), "fresh");

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const std::string missing = dir + "/no/such/dir/x.log";
  try
  {
    log->SetOutputFileName(missing);
    FAIL() << "no exception";
  }
  catch (const vexa::Exception & e)
  {
    EXPECT_EQ(std::string(e.what()).rfind("vexa::Exception, in ", 0), 0u);
  }
  // Ends the stdout capture and drops its text; only stderr is compared.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n[Log::SetOutputFileName] Failed to open " + missing + "\n");

  // After a failed open nothing reaches the old file.
  log->WriteString("lost");
  // Had the old file stayed open, it would now read "freshlost".
  EXPECT_EQ(ReadFile(path), "fresh");
}

TEST(PathUtilities, GetExtension)
{
  struct Case
  {
    const char * path;
    const char * extension;
  };
  // The extension starts after the first dot of the last path component: "a.b.xml" gives "b.xml",
  // while the dot in "x.d/file" belongs to the directory and does not count. Case is kept.
  const Case cases[] = {
    { "dir/params.xml", "xml" },
    { "dir/a.b.xml", "b.xml" },
    { "x.d/file", "" },
    { "run", "" },
    { "run.", "" },
    { "run.XML", "XML" },
    { "/a/b/.hidden", "hidden" },
    { "", "" },
    { "a.b/c.d.e", "d.e" },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(vexa::GetExtension(c.path), c.extension) << c.path;
  }
  EXPECT_EQ(vexa::GetExtension(nullptr), "");
}

TEST(PathUtilities, MakeDirectory)
{
  const vexa_test::ScratchDirectory scratch;
  const std::string &               dir = scratch.Path();
  const std::string                 sub = dir + "/out";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(vexa::MakeDirectory(sub.c_str()));
  // A directory that already exists counts as success and prints nothing.
  EXPECT_TRUE(vexa::MakeDirectory(sub.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Two ways to fail: the parent "a" is missing and is not created on the way, and a plain file
  // already has the name.
  const std::string nested = dir + "/a/b";
  const std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  for (const std::string & bad : { nested, file })
  {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vexa::MakeDirectory(bad.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot create directory: " + bad + "\n");
  }
}

TEST(Timer, SplitsAndStaysStopped)
{
  vexa::Timer timer;
  EXPECT_TRUE(timer.IsRunning());
  // Asking for the hours stops the timer, so the later getters all read the same frozen interval.
  EXPECT_EQ(timer.GetHours(), 0);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(timer.GetHours(), 0);
  EXPECT_EQ(timer.GetMinutes(), 0);
  EXPECT_LE(timer.GetSeconds(), 1);
}

} // namespace
