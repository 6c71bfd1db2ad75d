/*
 * Tests the report page and its preview picture on the output of one small simulation: as the
 * simulation itself writes them, as the stand-alone report tool makes them again, and with the
 * report switched off, blocked or asked of an unfit directory. Programs are started as separate
 * processes through RunTool and judged by exit code, error text and the files they leave. Tests
 * that remove files do so in a copy inside a ScratchDirectory, because the simulation's directory
 * is shared. Pages are searched as text, and pictures are judged by how many colours they hold.
 */
#include "SimulationRuns.h"
#include "ToolRuns.h"

#include "common/ImageIO.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <itkImageFileReader.h>
#include <itkImageRegionConstIterator.h>
#include <itkRGBPixel.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace
{

using namespace vexa::tools_test;
using vexa::simulation::ListFiles;
using vexa::simulation::ReadFile;
using vexa_test::ScratchDirectory;

const std::string Report = KELVANE_REPORT_EXECUTABLE;
const std::string Kelvane = KELVANE_EXECUTABLE;
// Prefix of the output files looked up below; it must match the one the tiny run gives its files.
const std::string Name = "phantom-tiny";

using PictureType = itk::Image<itk::RGBPixel<unsigned char>, 2>;

PictureType::Pointer
ReadPicture(const std::string & file)
{
  auto reader = itk::ImageFileReader<PictureType>::New();
  reader->SetFileName(file);
  reader->Update();
  // GetOutput gives a plain pointer; turning it into the returned smart pointer keeps the picture
  // alive when the reader goes out of scope here.
  return reader->GetOutput();
}

// The number of distinct colours: a blank or failed rendering has one or two.
std::size_t
Colours(const PictureType * picture)
{
  std::set<unsigned int> colours;
  for (itk::ImageRegionConstIterator<PictureType> it(picture, picture->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    const auto c = it.Get();
    // Packs the three channels into one number, so that equal numbers mean equal colours: (1, 2,
    // 3) becomes 0x010203.
    colours.insert((c[0] << 16) | (c[1] << 8) | c[2]);
  }
  return colours.size();
}

// The preview is a grid of square panels on a dark ground: every panel but
// the last of the last row shows an image.
void
ExpectEveryPanelDrawn(const PictureType * picture)
{
  constexpr unsigned int Panel = 160;
  constexpr unsigned int Gap = 2;
  const auto             size = picture->GetLargestPossibleRegion().GetSize();
  // The width is one gap plus a panel and a gap for each column: 974 pixels give (974 - 2) / 162 =
  // 6 columns, and a height of 812 gives 5 rows.
  const unsigned int     columns = static_cast<unsigned int>((size[0] - Gap) / (Panel + Gap));
  const unsigned int     rows = static_cast<unsigned int>((size[1] - Gap) / (Panel + Gap));
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(columns, 6u);
  ASSERT_EQ(rows, 5u);
  for (unsigned int row = 0; row < rows; ++row)
  {
    for (unsigned int column = 0; column < columns; ++column)
    {
      std::set<unsigned int> colours;
      for (unsigned int v = 0; v < Panel; ++v)
      {
        for (unsigned int u = 0; u < Panel; ++u)
        {
          // Column 1 of row 0 starts at x = 2 + 162 = 164 and y = 2, so the gaps stay out of the
          // colour count.
          PictureType::IndexType at = { { Gap + column * (Panel + Gap) + u, Gap + row * (Panel + Gap) + v } };
          const auto             c = picture->GetPixel(at);
          colours.insert((c[0] << 16) | (c[1] << 8) | c[2]);
        }
      }
      const bool blank = row == rows - 1 && column == columns - 1;
      // Checked both ways: a drawn panel needs more than 8 colours, and the cell at row 4, column
      // 5 must not exceed 8.
      EXPECT_EQ(colours.size() > 8, !blank) << "panel at row " << row << ", column " << column;
    }
  }
}

// The files a page refers to through src and href.
std::vector<std::string>
References(const std::string & html)
{
  std::vector<std::string> found;
  const std::regex         attribute("(src|href)=\"([^\"]*)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it)
  {
    found.push_back((*it)[2]);
  }
  return found;
}

TEST(Report, KelvaneWritesItAtTheEndOfARun)
{
  const std::set<std::string> files = []
  {
    const auto list = ListFiles(TinyRun());
    return std::set<std::string>(list.begin(), list.end());
  }();
  EXPECT_EQ(files.count(Name + "_report.html"), 1u);
  EXPECT_EQ(files.count(Name + "_preview.png"), 1u);
  const std::string html = ReadFile(TinyRun() + "/" + Name + "_report.html");
  // The run's own report knows the stage times.
  EXPECT_NE(html.find("<tr class=\"time\"><th>mass effect</th>"), std::string::npos);
}

// The stand-alone tool on a copy of the run: the page is self-contained, its
// figures are there, and it renders with every image.
TEST(Report, PageIsCompleteAndRenders)
{
  ScratchDirectory  work("report");
  const std::string run = CopyOfTinyRun(work / "run");
  // The copy brings the simulation's own report along; if it stayed, the checks below could pass
  // on files the tool never wrote.
  std::filesystem::remove(run + "/" + Name + "_report.html");
  std::filesystem::remove(run + "/" + Name + "_preview.png");

  const auto       start = std::chrono::steady_clock::now();
  const ToolResult r = RunTool(Report, { run });
  const double     seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LE(seconds, 3.0);

  const std::string html = ReadFile(run + "/" + Name + "_report.html");
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos) << "the page must not reach the network";
  const std::vector<std::string> references = References(html);
  // Repeats count, so a page that names the preview twice fails just as one that names another
  // file.
  EXPECT_EQ(references, std::vector<std::string>{ Name + "_preview.png" });
  for (const std::string & reference : references)
  {
    EXPECT_TRUE(std::filesystem::is_regular_file(run + "/" + reference)) << reference;
  }
  for (const char * figure : { "region 3 enhancing",
                               "maximum tissue displacement",
                               "midline shift",
                               "infiltration reach beyond the enhancing rim",
                               "whole run, as logged",
                               "Infiltration iterations = " })
  {
    EXPECT_NE(html.find(figure), std::string::npos) << figure;
  }
  ExpectEveryPanelDrawn(ReadPicture(run + "/" + Name + "_preview.png"));

  // The volumes are voxel counts times the voxel's volume.
  auto        enhanced = vexa::ReadLabelImage(run + "/" + Name + "_discrete_enh_truth.mha");
  const auto  spacing = enhanced->GetSpacing();
  std::size_t count = 0;
  for (itk::ImageRegionConstIterator<vexa::LabelImageType> it(enhanced, enhanced->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    count += it.Get() == 8 ? 1 : 0;
  }
  // With no voxel of label 8 the comparison below would set zero against zero and show nothing.
  ASSERT_GT(count, 0u);
  std::smatch      volume;
  const std::regex enhancing("<th>8 enhancing tumour \\(enhanced truth\\)</th><td class=\"n\">([0-9.]+)</td>");
  ASSERT_TRUE(std::regex_search(html, volume, enhancing));
  // A millilitre is 1000 cubic millimetres: 1234 voxels of 1 mm make 1.234, and a page that rounds
  // this to 1.23 is within the tolerance.
  EXPECT_NEAR(std::stod(volume[1]), static_cast<double>(count) * spacing[0] * spacing[1] * spacing[2] / 1000.0, 0.005);

  const std::string chromium = Chromium();
  // The browser comes last, so that a machine without it still goes through the checks above
  // before the test counts as skipped.
  if (chromium.empty())
  {
    GTEST_SKIP() << "chromium (Debian package chromium) is not installed: the page was not rendered";
  }
  const std::string shot = work / "shot.png";
  // The profile in the scratch directory keeps this browser apart from the user's own. The file
  // URL needs run to be an absolute path.
  const ToolResult  rendered = RunTool(chromium,
                                      { "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--user-data-dir=" + work / "profile",
                                         "--window-size=1100,1400",
                                         "--screenshot=" + shot,
                                         "file://" + run + "/" + Name + "_report.html" });
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  ASSERT_TRUE(std::filesystem::is_regular_file(shot)) << rendered.err;
  // The preview alone has hundreds of colours; the page's text has few.
  EXPECT_GT(Colours(ReadPicture(shot)), 100u) << "the rendered page shows no preview";
}

// write-report 0 ends the run without the report; a report that cannot be
// written fails the run. The two runs go side by side.
TEST(Report, SwitchedOffOrUnwritable)
{
  ScratchDirectory  work("report-runs");
  const std::string xml = ReadFile(TinyRunResult().parameterFile);
  const std::string end = "</tumor-simulation-parameters>";
  ASSERT_NE(xml.find(end), std::string::npos);
  std::string off = xml;
  off.insert(off.find(end), "<write-report>0</write-report>\n");
  std::filesystem::create_directories(work / "off");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the simulation starts.
  std::ofstream(work / "off/params.xml") << off;
  // A directory where the page would go.
  std::filesystem::create_directories(work / ("blocked/out/" + Name + "_report.html"));
  std::ofstream(work / "blocked/params.xml") << xml;
  std::string script;
  for (const char * run : { "off", "blocked" })
  {
    const std::string dir = work / run;
    // Each run works in its own directory in the background and leaves its exit code in rc, since
    // the code of the whole script says nothing about the two runs.
    script += "(cd '" + dir + "' && '" + Kelvane + "' params.xml >stdout 2>stderr; echo $? >rc) & ";
  }
  script += "wait";
  ASSERT_EQ(RunTool("/bin/sh", { "-c", script }).exitCode, 0);

  EXPECT_EQ(ReadFile(work / "off/rc"), "0\n") << ReadFile(work / "off/stderr");
  std::vector<std::string> expected = ListFiles(TinyRun());
  expected.erase(std::remove_if(expected.begin(),
                                expected.end(),
                                [](const std::string & f)
                                { return f == Name + "_report.html" || f == Name + "_preview.png"; }),
                 expected.end());
  // Equality shows two things at once: the report and the preview are absent, and the other
  // outputs are all still there.
  EXPECT_EQ(ListFiles(work / "off/out"), expected);

  EXPECT_EQ(ReadFile(work / "blocked/rc"), "255\n");
  EXPECT_NE(ReadFile(work / "blocked/stderr").find("cannot write"), std::string::npos)
    << ReadFile(work / "blocked/stderr");
}

TEST(Report, RefusesADirectoryWithoutARun)
{
  ScratchDirectory  work("report-refused");
  const std::string run = CopyOfTinyRun(work / "run");
  std::filesystem::remove(run + "/" + Name + "_def2_inverse.mha");
  const ToolResult incomplete = RunTool(Report, { run });
  // An exact 1 tells a refusal from a tool that could not be started, for which the shell gives
  // 126 or 127.
  EXPECT_EQ(incomplete.exitCode, 1);
  EXPECT_NE(incomplete.err.find(Name + "_def2_inverse.mha is missing"), std::string::npos) << incomplete.err;
  const ToolResult none = RunTool(Report, { work / "nothing" });
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("not a directory"), std::string::npos) << none.err;
}

} // namespace
