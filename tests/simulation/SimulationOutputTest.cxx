#include "SimulationRuns.h"
#include "Volume.h"
#include "common/ImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace vexa
{
namespace simulation
{
namespace
{

// With the phantom's defaults the tumour class f - e is nearly empty: the
// early map is taken after the first of two steps. A faster reaction over six
// steps grows a ring of tumour wide enough for the enhancement to leave both
// enhancing and non-enhancing tumour.
const ElementList RingElements = { { "infiltration-iterations", "6" },
                                   { "infiltration-reaction-coefficient", "1" },
                                   { "contrast-enhancement-type", "ring" } };

ElementList
With(ElementList elements, const ElementList & more)
{
  elements.insert(elements.end(), more.begin(), more.end());
  return elements;
}

const char * const CoreTextures[] = { "t1_6.mha", "t2_6.mha", "flair_6.mha" };

void
RemoveCoreTextures(const std::string & dataset)
{
  for (const char * name : CoreTextures)
  {
    std::filesystem::remove(dataset + "/textures/" + name);
  }
}

void
DarkenCoreTextures(const std::string & dataset)
{
  for (const char * name : CoreTextures)
  {
    const std::string             file = dataset + "/textures/" + name;
    vexa::FloatImageType::Pointer texture = vexa::ReadFloatImage(file);
    texture->FillBuffer(0.0f);
    vexa::WriteImage(file, texture.GetPointer());
  }
}

// Every simulation the checks need, run once and at the same time.
const std::map<std::string, RunResult> &
Runs()
{
  static const std::map<std::string, RunResult> runs = RunConcurrently({
    { "ring", With(RingElements, { { "number-of-threads", "1" } }), {}, {} },
    { "ring-again", {}, {}, "ring" },
    { "ring-threads4", With(RingElements, { { "number-of-threads", "4" } }), {}, {} },
    // The phantom's own parameters, with the background cut away.
    { "no-background", { { "disable-background", "1" } }, {}, {} },
    // A dataset without core textures, and one whose core textures are 0:
    // with Gaussian noise, the parameter file of a run before either existed.
    { "no-core", { { "noise-model", "gaussian" } }, RemoveCoreTextures, {} },
    { "dark-core", { { "noise-model", "gaussian" } }, DarkenCoreTextures, {} },
  });
  return runs;
}

const RunResult &
SuccessfulRun(const std::string & name)
{
  const RunResult & r = Runs().at(name);
  EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
  return r;
}

struct OutputFile
{
  std::string suffix;
  std::string elementType;
  int         channels; // 0: the header names none
};

std::vector<OutputFile>
ImageOutputs()
{
  std::vector<OutputFile> files = {
    { "_seed.mha", "MET_UCHAR", 0 },
    { "_warped_labels1.mha", "MET_UCHAR", 0 },
    { "_warped_labels2.mha", "MET_UCHAR", 0 },
    { "_def1.mha", "MET_FLOAT", 3 },
    { "_def1_inverse.mha", "MET_FLOAT", 3 },
    { "_def2.mha", "MET_FLOAT", 3 },
    { "_def2_inverse.mha", "MET_FLOAT", 3 },
    { "_modified_dti.mha", "MET_FLOAT", 0 },
    { "_infil.mha", "MET_USHORT", 0 },
    { "_early_infil.mha", "MET_USHORT", 0 },
    { "_T1Gad.mha", "MET_USHORT", 0 },
    { "_T1.mha", "MET_USHORT", 0 },
    { "_T2.mha", "MET_USHORT", 0 },
    { "_FLAIR.mha", "MET_USHORT", 0 },
    { "_discrete_truth.mha", "MET_UCHAR", 0 },
    { "_discrete_enh_truth.mha", "MET_UCHAR", 0 },
    { "_regions.mha", "MET_UCHAR", 0 },
  };
  for (int k = 1; k <= 7; ++k)
  {
    files.push_back({ "_prob" + std::to_string(k) + ".mha", "MET_USHORT", 0 });
    files.push_back({ "_enh_prob" + std::to_string(k) + ".mha", "MET_USHORT", 0 });
  }
  return files;
}

const std::vector<std::string> MRImages = { "_T1Gad.mha", "_T1.mha", "_T2.mha", "_FLAIR.mha" };

const std::regex TimingLine("All simulation processes took [0-9]+ hours, [0-9]+ minutes, [0-9]+ seconds\n$");

// The log without its last line, the run's timing.
std::string
WithoutTimingLine(const std::string & log)
{
  std::smatch match;
  if (!std::regex_search(log, match, TimingLine))
  {
    ADD_FAILURE() << "the log does not end with the timing line:\n" << log;
    return log;
  }
  return log.substr(0, log.size() - match.length(0));
}

std::string
WithoutLine(std::string text, const std::string & start)
{
  const std::string::size_type begin = text.find(start);
  if (begin != std::string::npos)
  {
    text.erase(begin, text.find('\n', begin) + 1 - begin);
  }
  return text;
}

// The run report lists the stage times, which differ from run to run.
std::string
WithoutStageTimes(const std::string & html)
{
  std::istringstream lines(html);
  std::string        kept;
  std::string        line;
  while (std::getline(lines, line))
  {
    if (line.find("<tr class=\"time\">") == std::string::npos)
    {
      kept += line + "\n";
    }
  }
  return kept;
}

// The healthy anatomy's total per voxel: the five maps of the dataset / 255.
Volume
HealthyTotal(const std::string & dataset, unsigned int maps = 5)
{
  const char * names[] = { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha", "p_vessel.mha" };
  Volume       total = ReadVolume(dataset + "/" + names[0]);
  for (unsigned int i = 1; i < maps; ++i)
  {
    const Volume map = ReadVolume(dataset + "/" + names[i]);
    for (std::size_t n = 0; n < total.Voxels(); ++n)
    {
      total.values[n] += map[n];
    }
  }
  for (float & v : total.values)
  {
    v = static_cast<float>(static_cast<double>(v) / 255.0);
  }
  return total;
}

// Collects the voxels that fail a check; reports the first few of them and
// the count, so that a broken volume gives a short message.
class VoxelFailures
{
public:
  VoxelFailures(const Volume & grid, std::string check)
    : m_Grid(grid)
    , m_Check(std::move(check))
  {
  }
  ~VoxelFailures() { EXPECT_EQ(m_Count, 0u) << m_Check << ": " << m_Count << " voxels fail"; }

  void
  Add(std::size_t offset, const std::string & detail)
  {
    if (++m_Count <= 5)
    {
      const auto i = m_Grid.Index(offset);
      ADD_FAILURE() << m_Check << ": voxel (" << i[0] << ", " << i[1] << ", " << i[2] << ") " << detail;
    }
  }

private:
  const Volume & m_Grid;
  std::string    m_Check;
  std::size_t    m_Count = 0;
};

TEST(SimulationOutput, EveryFileOnTheInputGridWithItsPixelType)
{
  for (const std::string name : { "ring", "no-background" })
  {
    SCOPED_TRACE(name);
    const RunResult & r = SuccessfulRun(name);

    std::vector<std::string> expected = { r.datasetName + ".xml",
                                          "kelvane_" + r.datasetName + ".log",
                                          r.datasetName + "_report.html",
                                          r.datasetName + "_preview.png" };
    for (const OutputFile & f : ImageOutputs())
    {
      expected.push_back(r.datasetName + f.suffix);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFiles(r.outputDirectory), expected);

    const MetaImageHeader grid = ReadMetaImageHeader(r.datasetDirectory + "/labels.mha");
    ASSERT_EQ(grid.Numbers("DimSize").size(), 3u);
    for (const OutputFile & f : ImageOutputs())
    {
      SCOPED_TRACE(f.suffix);
      const MetaImageHeader header = ReadMetaImageHeader(r.Output(f.suffix));
      EXPECT_EQ(header.Text("NDims"), "3");
      EXPECT_EQ(header.Text("ElementType"), f.elementType);
      EXPECT_EQ(header.Text("ElementNumberOfChannels"), f.channels == 0 ? "" : std::to_string(f.channels));
      EXPECT_EQ(header.Text("CompressedData"), "True");
      std::vector<double> size = grid.Numbers("DimSize");
      if (f.suffix == "_modified_dti.mha")
      {
        size[2] *= 6; // the six tensor elements stacked along z
      }
      EXPECT_EQ(header.Numbers("DimSize"), size);
      EXPECT_EQ(header.Numbers("ElementSpacing"), grid.Numbers("ElementSpacing"));
      EXPECT_EQ(header.Numbers("Offset"), grid.Numbers("Offset"));
      EXPECT_EQ(header.Numbers("TransformMatrix"), grid.Numbers("TransformMatrix"));
    }

    // The rescaled volumes span 0..4096; the rescaling truncates, so the
    // largest value may come out as 4095.
    for (const std::string suffix : { "_T1Gad.mha", "_T1.mha", "_T2.mha", "_FLAIR.mha", "_infil.mha" })
    {
      SCOPED_TRACE(suffix);
      const Volume v = ReadVolume(r.Output(suffix));
      EXPECT_EQ(*std::min_element(v.values.begin(), v.values.end()), 0.0f);
      EXPECT_GE(*std::max_element(v.values.begin(), v.values.end()), 4095.0f);
      EXPECT_LE(*std::max_element(v.values.begin(), v.values.end()), 4096.0f);
    }

    EXPECT_EQ(ReadFile(r.Output(".xml")), ReadFile(r.parameterFile));
    const std::string log = ReadFile(r.outputDirectory + "/kelvane_" + r.datasetName + ".log");
    EXPECT_NE(log.find("Writing final images\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, TimingLine)) << log;
  }
}

TEST(SimulationOutput, ClassProbabilitiesAddUpToTheHealthyTotal)
{
  // 16-bit coding rounds each of the seven classes by at most half a step;
  // the renormalisation in float adds a few ulps.
  const double tolerance = 7 * 0.5 / 65535 + 1e-6;
  for (const std::string name : { "ring", "no-background" })
  {
    SCOPED_TRACE(name);
    const RunResult &   r = SuccessfulRun(name);
    const Volume        healthy = HealthyTotal(r.datasetDirectory);
    std::vector<double> sum(healthy.Voxels(), 0.0);
    for (int k = 1; k <= 7; ++k)
    {
      const Volume p = ReadVolume(r.Output("_prob" + std::to_string(k) + ".mha"));
      ASSERT_EQ(p.size, healthy.size);
      for (std::size_t n = 0; n < sum.size(); ++n)
      {
        sum[n] += p[n] / 65535.0;
      }
    }
    VoxelFailures failures(healthy, "sum of the classes");
    std::size_t   inside = 0;
    for (std::size_t n = 0; n < sum.size(); ++n)
    {
      inside += healthy[n] > 0.5f;
      if (std::abs(sum[n] - healthy[n]) > tolerance)
      {
        failures.Add(n, "adds up to " + std::to_string(sum[n]) + ", the healthy maps to " + std::to_string(healthy[n]));
      }
    }
    EXPECT_GT(inside, healthy.Voxels() / 10);
  }
}

TEST(SimulationOutput, DiscreteTruthFollowsTheAnatomyAndTheTumour)
{
  const RunResult & r = SuccessfulRun("ring");
  const Volume      truth = ReadVolume(r.Output("_discrete_truth.mha"));
  const Volume      enhanced = ReadVolume(r.Output("_discrete_enh_truth.mha"));
  const Volume      labels = ReadVolume(r.datasetDirectory + "/labels.mha");
  const Volume      warpedLabels = ReadVolume(r.Output("_warped_labels2.mha"));
  const Volume      nearHealthy = NeighbourhoodMaximum(HealthyTotal(r.datasetDirectory), 1);
  const Volume      nearInfiltration = NeighbourhoodMaximum(ReadVolume(r.Output("_infil.mha")), 1);
  const Volume      nearEarly = NeighbourhoodMaximum(ReadVolume(r.Output("_early_infil.mha")), 1);
  const Volume      nearSeed = NeighbourhoodMaximum(ReadVolume(r.Output("_seed.mha")), 2);
  Volume            displacement = ReadDisplacementLength(r.Output("_def1.mha"));
  {
    const Volume bodyForce = ReadDisplacementLength(r.Output("_def2.mha"));
    for (std::size_t n = 0; n < displacement.Voxels(); ++n)
    {
      displacement.values[n] += bodyForce[n];
    }
  }
  const Volume        nearDisplacement = NeighbourhoodMaximum(displacement, 1);
  std::vector<Volume> tissue;
  for (const char * m : { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_dura.mha" })
  {
    tissue.push_back(ReadVolume(r.datasetDirectory + "/" + m));
  }

  VoxelFailures              range(truth, "truth label within 0..7, enhanced truth differing only by 5 -> 8");
  VoxelFailures              outsideFailures(truth, "label 0 outside the brain");
  VoxelFailures              tissueFailures(truth, "healthy tissue far from the tumour");
  VoxelFailures              tumourFailures(truth, "labels 5 or 6 in the tumour");
  VoxelFailures              infiltratedFailures(truth, "labels 5 and 6 only where infiltrated");
  std::map<int, std::size_t> count;
  std::map<int, std::size_t> enhancedCount;
  std::map<int, std::size_t> farTissue;
  std::size_t                outside = 0;
  std::size_t                tumour = 0;
  for (std::size_t n = 0; n < truth.Voxels(); ++n)
  {
    const int         label = static_cast<int>(truth[n]);
    const int         enhancedLabel = static_cast<int>(enhanced[n]);
    const std::string labelText = "has label " + std::to_string(label);
    ++count[label];
    ++enhancedCount[enhancedLabel];
    if (label > 7 || !(enhancedLabel == label || (label == 5 && enhancedLabel == 8)))
    {
      range.Add(n, labelText + " and enhanced label " + std::to_string(enhancedLabel));
    }
    // No tissue within the smoothing's reach: the rest class wins.
    if (nearHealthy[n] == 0.0f)
    {
      ++outside;
      if (label != 0)
      {
        outsideFailures.Add(n, labelText);
      }
    }
    // Where nothing moved and nothing infiltrated, a voxel clearly of one
    // tissue keeps it: a map above 0.6 stays the largest class through the
    // slight smoothing.
    const int tissueLabel = static_cast<int>(labels[n]);
    if (tissueLabel >= 1 && tissueLabel <= 4 && tissue[tissueLabel - 1][n] > 0.6f * 255 && nearDisplacement[n] < 0.4f &&
        nearInfiltration[n] == 0.0f && nearEarly[n] == 0.0f && nearSeed[n] == 0.0f)
    {
      ++farTissue[tissueLabel];
      if (label != tissueLabel)
      {
        tissueFailures.Add(n, labelText + ", its healthy label is " + std::to_string(tissueLabel));
      }
    }
    // The tumour of the final anatomy is tumour or early infiltration, and
    // those classes stay where the infiltration reached.
    if (warpedLabels[n] == 5)
    {
      ++tumour;
      if (label != 5 && label != 6)
      {
        tumourFailures.Add(n, labelText);
      }
    }
    if ((label == 5 || label == 6) && nearInfiltration[n] == 0.0f)
    {
      infiltratedFailures.Add(n, labelText);
    }
  }
  EXPECT_GT(outside, truth.Voxels() / 4);
  for (int t = 1; t <= 4; ++t)
  {
    EXPECT_GT(farTissue[t], 20u) << "tissue " << t;
  }
  EXPECT_GT(tumour, 20u);
  EXPECT_GT(count[5], 20u);
  EXPECT_GT(count[6], 20u);
  EXPECT_EQ(enhancedCount[5] + enhancedCount[8], count[5]);
  EXPECT_GT(enhancedCount[5], 0u);
  EXPECT_GT(enhancedCount[8], 0u);
}

double
MeanWhere(const Volume & image, const std::function<bool(std::size_t)> & selected)
{
  double      sum = 0.0;
  std::size_t count = 0;
  for (std::size_t n = 0; n < image.Voxels(); ++n)
  {
    if (selected(n))
    {
      sum += image[n];
      ++count;
    }
  }
  EXPECT_GT(count, 10u) << "too few voxels to compare";
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// The phantom's textures (times the synthesis weights) order the tissues as
// clinical scans do: tumour darker than white matter in T1, brighter in T2
// and FLAIR; in T1Gad enhancing tumour brighter and non-enhancing tumour
// darker than white matter.
TEST(SimulationOutput, TumourShowsItsContrastInEveryModality)
{
  const RunResult & r = SuccessfulRun("ring");
  const Volume      truth = ReadVolume(r.Output("_discrete_truth.mha"));
  const Volume      enhancedTruth = ReadVolume(r.Output("_discrete_enh_truth.mha"));
  const Volume      tumourProbability = ReadVolume(r.Output("_prob5.mha"));
  const Volume      labels = ReadVolume(r.datasetDirectory + "/labels.mha");

  // The tumour region: tumour voxels at least half of tumour, so that the
  // early infiltration, the core with a contrast of its own, does not decide it.
  Volume tumour = truth;
  for (std::size_t n = 0; n < truth.Voxels(); ++n)
  {
    tumour.values[n] = truth[n] == 5.0f && tumourProbability[n] >= 0.5f * 65535 ? 1.0f : 0.0f;
  }
  // White matter near it, where the bias field is much the same.
  const Volume nearTumour = NeighbourhoodMaximum(tumour, 3);
  auto         whiteMatter = [&](std::size_t n)
  { return truth[n] == 1.0f && labels[n] == 1.0f && nearTumour[n] > 0.0f && tumour[n] == 0.0f; };

  const struct
  {
    std::string image;
    float       enhancedLabel; // 0: any
    int         sign;          // of the difference to white matter
  } cases[] = {
    { "_T1.mha", 0, -1 },    { "_T2.mha", 0, +1 },    { "_FLAIR.mha", 0, +1 },
    { "_T1Gad.mha", 8, +1 }, { "_T1Gad.mha", 5, -1 },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.image + " in enhanced label " + std::to_string(static_cast<int>(c.enhancedLabel)));
    const Volume image = ReadVolume(r.Output(c.image));
    const double inside =
      MeanWhere(image,
                [&](std::size_t n)
                { return tumour[n] == 1.0f && (c.enhancedLabel == 0 || enhancedTruth[n] == c.enhancedLabel); });
    const double white = MeanWhere(image, whiteMatter);
    // A clear difference: a tenth of the white matter's intensity.
    EXPECT_GT(c.sign * (inside - white), 0.1 * white) << "tumour " << inside << ", white matter " << white;
  }

  const Volume gad = ReadVolume(r.Output("_T1Gad.mha"));
  EXPECT_GT(MeanWhere(gad, [&](std::size_t n) { return enhancedTruth[n] == 8.0f; }),
            1.5 * MeanWhere(gad, [&](std::size_t n) { return enhancedTruth[n] == 5.0f; }));
}

// The region truth says what the images show: the core bright in T2, edema
// bright in FLAIR, enhancing tumour bright in T1Gad, each against the white
// matter around the tumour.
TEST(SimulationOutput, RegionsAgreeWithTheImages)
{
  const RunResult & r = SuccessfulRun("ring");
  const Volume      regions = ReadVolume(r.Output("_regions.mha"));
  const Volume      truth = ReadVolume(r.Output("_discrete_truth.mha"));
  Volume            tumour = regions;
  for (std::size_t n = 0; n < regions.Voxels(); ++n)
  {
    tumour.values[n] = regions[n] != 0.0f ? 1.0f : 0.0f;
  }
  const Volume nearTumour = NeighbourhoodMaximum(tumour, 3);
  auto whiteMatter = [&](std::size_t n) { return truth[n] == 1.0f && regions[n] == 0.0f && nearTumour[n] > 0.0f; };
  const struct
  {
    float       region;
    std::string image;
    double      ratio;
  } cases[] = { { 1, "_T2.mha", 1.4 }, { 1, "_T1.mha", 0.0 }, { 2, "_FLAIR.mha", 1.05 }, { 3, "_T1Gad.mha", 1.2 } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.image + " in region " + std::to_string(static_cast<int>(c.region)));
    const Volume image = ReadVolume(r.Output(c.image));
    const double inside = MeanWhere(image, [&](std::size_t n) { return regions[n] == c.region; });
    const double white = MeanWhere(image, whiteMatter);
    if (c.ratio > 0.0)
    {
      EXPECT_GT(inside, c.ratio * white) << "region " << inside << ", white matter " << white;
    }
    else
    {
      // The core is dark in T1.
      EXPECT_LT(inside, 0.9 * white) << "region " << inside << ", white matter " << white;
    }
  }
}

// Without core textures the core is as dark as with core textures that are 0,
// and the run says which it had: nothing else differs.
TEST(SimulationOutput, WithoutCoreTexturesTheCoreIsDark)
{
  const RunResult & none = SuccessfulRun("no-core");
  const RunResult & dark = SuccessfulRun("dark-core");
  EXPECT_NE(ReadFile(none.outputDirectory + "/kelvane_" + none.datasetName + ".log")
              .find("No core textures (t1_6.mha, t2_6.mha, flair_6.mha)"),
            std::string::npos);
  EXPECT_NE(ReadFile(dark.outputDirectory + "/kelvane_" + dark.datasetName + ".log").find("Core textures found"),
            std::string::npos);
  for (const OutputFile & file : ImageOutputs())
  {
    SCOPED_TRACE(file.suffix);
    EXPECT_TRUE(ReadFile(none.Output(file.suffix)) == ReadFile(dark.Output(file.suffix))) << "the files differ";
  }
}

TEST(SimulationOutput, SameParameterFileGivesTheSameFiles)
{
  const RunResult &              first = SuccessfulRun("ring");
  const RunResult &              second = SuccessfulRun("ring-again");
  const std::vector<std::string> files = ListFiles(first.outputDirectory);
  ASSERT_EQ(ListFiles(second.outputDirectory), files);
  for (const std::string & f : files)
  {
    SCOPED_TRACE(f);
    const std::string a = ReadFile(first.outputDirectory + "/" + f);
    const std::string b = ReadFile(second.outputDirectory + "/" + f);
    if (f == "kelvane_" + first.datasetName + ".log")
    {
      EXPECT_EQ(WithoutTimingLine(a), WithoutTimingLine(b));
    }
    else if (f == first.datasetName + "_report.html")
    {
      EXPECT_EQ(WithoutStageTimes(a), WithoutStageTimes(b));
    }
    else
    {
      EXPECT_TRUE(a == b) << "the files differ";
    }
  }
}

TEST(SimulationOutput, ThreadCountDoesNotChangeTheResults)
{
  const RunResult &              one = SuccessfulRun("ring");
  const RunResult &              four = SuccessfulRun("ring-threads4");
  const std::vector<std::string> files = ListFiles(one.outputDirectory);
  ASSERT_EQ(ListFiles(four.outputDirectory), files);
  for (const std::string & f : files)
  {
    SCOPED_TRACE(f);
    std::string a = ReadFile(one.outputDirectory + "/" + f);
    std::string b = ReadFile(four.outputDirectory + "/" + f);
    if (f == "kelvane_" + one.datasetName + ".log")
    {
      EXPECT_EQ(WithoutLine(WithoutTimingLine(a), "Number of simulation threads = "),
                WithoutLine(WithoutTimingLine(b), "Number of simulation threads = "));
    }
    else if (f == one.datasetName + ".xml")
    {
      EXPECT_EQ(WithoutLine(a, "<number-of-threads>"), WithoutLine(b, "<number-of-threads>"));
    }
    else if (f == one.datasetName + "_report.html")
    {
      EXPECT_EQ(WithoutLine(WithoutStageTimes(a), "Number of simulation threads = "),
                WithoutLine(WithoutStageTimes(b), "Number of simulation threads = "));
    }
    else
    {
      EXPECT_TRUE(a == b) << "the files differ";
    }
  }
}

TEST(SimulationOutput, WithoutBackgroundTheImagesAreZeroOutsideTheBrain)
{
  for (const auto & [name, background] : { std::pair<std::string, bool>{ "no-background", false }, { "ring", true } })
  {
    SCOPED_TRACE(name);
    const RunResult & r = SuccessfulRun(name);
    // The brain outline of the mask: white, grey, CSF and dura. Four voxels
    // away is beyond the reach of the mask's smoothing.
    const Volume brain = HealthyTotal(r.datasetDirectory, 4);
    const Volume nearBrain = NeighbourhoodMaximum(brain, 4);
    const Volume truth = ReadVolume(r.Output("_discrete_truth.mha"));
    for (const std::string & suffix : MRImages)
    {
      SCOPED_TRACE(suffix);
      const Volume image = ReadVolume(r.Output(suffix));
      std::size_t  outside = 0;
      std::size_t  outsideNonZero = 0;
      std::size_t  insideZero = 0;
      for (std::size_t n = 0; n < image.Voxels(); ++n)
      {
        if (nearBrain[n] == 0.0f)
        {
          ++outside;
          outsideNonZero += image[n] != 0.0f;
        }
        else if (brain[n] > 0.5f && truth[n] >= 1 && truth[n] <= 4)
        {
          insideZero += image[n] == 0.0f;
        }
      }
      EXPECT_GT(outside, image.Voxels() / 10);
      EXPECT_EQ(insideZero, 0u);
      if (background)
      {
        // The head around the brain shows.
        EXPECT_GT(outsideNonZero, outside / 10);
      }
      else
      {
        EXPECT_EQ(outsideNonZero, 0u);
      }
    }
  }
}

} // namespace
} // namespace simulation
} // namespace vexa
