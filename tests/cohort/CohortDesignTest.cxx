// The design file and the cases written from it: what is refused, what is
// drawn, and that the same design and master seed always give the same cases.

#include "CohortTestSupport.h"

#include "common/ImageIO.h"
#include "params/ParametersXML.h"
#include "tools/cohort/CohortDesign.h"
#include "tools/cohort/CohortGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <sstream>

namespace
{

namespace fs = std::filesystem;
using vexa::CohortDesign;
using vexa_test::ReadFile;
using vexa_test::TinyDesign;

// Splits at each comma without regard to quotes, so a quoted field that holds a comma comes out in
// pieces. Empty fields inside a line are kept, but one at its end is dropped: "a,,b," gives "a",
// "" and "b". A row can therefore be shorter than the header.
std::vector<std::vector<std::string>>
ReadCsv(const std::string & fileName)
{
  std::istringstream                    in(ReadFile(fileName));
  std::vector<std::vector<std::string>> rows;
  std::string                           line;
  while (std::getline(in, line))
  {
    std::vector<std::string> fields;
    std::istringstream       row(line);
    std::string              field;
    while (std::getline(row, field, ','))
    {
      fields.push_back(field);
    }
    rows.push_back(fields);
  }
  return rows;
}

// Finds a column by its header, so the tests need not follow the manifest's column order. A
// missing name marks the test as failed but does not stop it: the caller goes on with column 0,
// and later mismatches in the same test may stem from that.
std::size_t
Column(const std::vector<std::string> & header, const std::string & name)
{
  for (std::size_t i = 0; i < header.size(); ++i)
  {
    if (header[i] == name)
    {
      return i;
    }
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

TEST(CohortDesign, ReadsDatasetsDistributionsAndExport)
{
  const CohortDesign d = CohortDesign::Parse(R"({
    "datasets": [ { "phantom": "tiny", "seeds": [2, 4] }, { "directory": "imported/brain" } ],
    "cases": 10, "master-seed": 99,
    "tumour": { "min-ventricle-distance": 3, "min-surface-distance": 5, "hemisphere": "right",
                "lobes": ["frontal", "temporal"], "radii": [ {"uniform": [4, 8]}, 6, [3, 5] ],
                "orientation": [0, 0, {"uniform": [-45, 45]}], "irregularity": {"uniform": [0, 2]} },
    "parameters": { "deformation-initial-pressure": {"log-uniform": [0.5, 5]},
                    "deformation-iterations": {"integer": [1, 3]},
                    "contrast-enhancement-type": {"choice": ["ring", "None"]},
                    "solver-tolerance": 1e-6 },
    "export": { "layout": "nnunet", "to": "out", "arguments": ["--dataset-id", "501"] } })",
                                             "/designs/a.json");
  // The seeds [2, 4] are a range with both ends included. They give one phantom each for 2, 3 and
  // 4, at positions 0 to 2, and the imported directory comes fourth.
  ASSERT_EQ(d.datasets.size(), 4u);
  EXPECT_EQ(d.datasets[0].preset, "tiny");
  EXPECT_EQ(d.datasets[2].phantomSeed, 4u);
  // A relative path is taken from the folder of the design file, here /designs, not from the
  // working directory. The export target below follows the same rule.
  EXPECT_EQ(d.datasets[3].directory, "/designs/imported/brain");
  EXPECT_EQ(d.cases, 10u);
  EXPECT_EQ(d.masterSeed, 99u);
  EXPECT_EQ(d.lobes.size(), 2u);
  using Kind = vexa::CohortDistribution::Kind;
  // The three axes use the three ways to write a value: an object names its distribution, a bare
  // number is a constant, and a bare list is a choice among its members. So [3, 5] means 3 or 5,
  // never a value between them.
  EXPECT_EQ(d.radii[0].kind, Kind::Uniform);
  EXPECT_EQ(d.radii[1].kind, Kind::Constant);
  EXPECT_EQ(d.radii[2].kind, Kind::Choice);
  EXPECT_EQ(d.parameters.at("deformation-initial-pressure").kind, Kind::LogUniform);
  EXPECT_EQ(d.parameters.at("deformation-iterations").kind, Kind::Integer);
  EXPECT_EQ(d.parameters.at("contrast-enhancement-type").choices.size(), 2u);
  // Constants are kept as text, and the number is written anew: 1e-6 in the design becomes
  // "1e-06".
  EXPECT_EQ(d.parameters.at("solver-tolerance").choices.front(), "1e-06");
  EXPECT_EQ(d.exportTo, "/designs/out");
  EXPECT_EQ(d.exportArguments.size(), 2u);
}

TEST(CohortDesign, RefusesBadDesignsNamingTheSetting)
{
  struct Case
  {
    const char * design;
    const char * message;
  };
  // The settings every design must have, without the outer braces, so that a case can put them in
  // place of its $ and add only the part under test. Cases that change or leave out one of these
  // settings spell them all out instead.
  const std::string ok = R"("datasets": [ { "phantom": "tiny" } ], "cases": 2, "master-seed": 1)";
  const Case        cases[] = {
           { "{ \"datasets\": [ { \"phantom\": \"tiny\" } ], \"cases\": 2, \"master-seed\": 1, \"case\": 3 }",
             "unknown setting \"case\"" },
           { "{ $, \"tumour\": { \"radious\": 5 } }", "tumour: unknown setting \"radious\"" },
           { "{ $, \"parameters\": { \"deformation-pressure\": 2 } }",
             "parameters: unknown setting \"deformation-pressure\"" },
           { "{ $, \"parameters\": { \"deformation-kappa\": {\"uniform\": [5, 2]} } }", "empty range [5, 2]" },
           { "{ $, \"parameters\": { \"noise-model\": [] } }", "empty choice" },
           { "{ \"datasets\": [ { \"phantom\": \"tiny\", \"seeds\": [4, 2] } ], \"cases\": 2, \"master-seed\": 1 }",
             "datasets[0].seeds: empty range" },
           { "{ $, \"parameters\": { \"noise-model\": \"uniform\" } }", "\"uniform\" is not a known value" },
           { "{ $, \"parameters\": { \"deformation-iterations\": 1.5 } }", "must be a whole number" },
           { "{ $, \"parameters\": { \"deformation-kappa\": {\"normal\": [5, 2]} } }", "unknown distribution \"normal\"" },
           { "{ $, \"tumour\": { \"radius\": {\"uniform\": [-1, 2]} } }", "tumour.radius: the range must lie above 0" },
           { "{ $, \"tumour\": { \"radius\": 4, \"radii\": [1, 2, 3] } }", "not both" },
           { "{ $, \"tumour\": { \"hemisphere\": \"top\" } }", "\"top\" is not left, right or any" },
           { "{ \"datasets\": [], \"cases\": 2, \"master-seed\": 1 }", "list at least one dataset" },
           { "{ \"datasets\": [ { \"phantom\": \"tiny\" } ], \"cases\": 0, \"master-seed\": 1 }", "cases: must be" },
           { "{ \"datasets\": [ { \"phantom\": \"tiny\" } ], \"cases\": 2 }", "master random seed is required" },
           { "{ $, ", "not valid JSON" },
  };
  // Each design must be refused with std::invalid_argument. An exception of another type is not
  // caught here and fails the test.
  for (const Case & c : cases)
  {
    std::string design = c.design;
    if (design.find('$') != std::string::npos)
    {
      design.replace(design.find('$'), 1, ok);
    }
    SCOPED_TRACE(design);
    try
    {
      CohortDesign::Parse(design, "bad.json");
      ADD_FAILURE() << "accepted";
    }
    catch (const std::invalid_argument & e)
    {
      // The expected text may stand anywhere in the message, so a case lists only the part that
      // tells its error from others. The file name, by contrast, must open the message: rfind with
      // position 0 can match only at the start.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("bad.json: ", 0), 0u) << e.what();
    }
  }
}

// Both designs are well formed, and their constraints can be judged only against the phantom's
// voxels. The refusal therefore comes from the generator as a std::runtime_error, not from parsing
// as a std::invalid_argument.
TEST(CohortGenerator, RefusesSeedConstraintsNoVoxelMeets)
{
  vexa_test::ScratchDirectory scratch("cohort");
  for (const char * tumour :
       { R"({ "min-surface-distance": 300 })",
         R"({ "min-ventricle-distance": 20, "min-surface-distance": 20, "lobes": ["occipital"] })" })
  {
    SCOPED_TRACE(tumour);
    const std::string dir = scratch / "impossible";
    try
    {
      vexa_test::GenerateCohort(TinyDesign(2, 1, tumour), dir);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_NE(std::string(e.what()).find("the tumour constraints cannot be met"), std::string::npos) << e.what();
    }
    // The refusal must come before a manifest is written, or the folder would look like a usable
    // cohort.
    EXPECT_FALSE(fs::exists(dir + "/manifest.csv"));
    // The next round uses the same folder, and a leftover from this one would spoil its check for
    // a manifest.
    fs::remove_all(dir);
  }
}

// Cases with everything varied that the parameter file and the seed show.
const char * const kTumour = R"({ "min-ventricle-distance": 4, "min-surface-distance": 8, "hemisphere": "left",
  "radii": [ {"uniform": [5, 9]}, {"uniform": [4, 8]}, 6 ], "orientation": [0, 0, {"uniform": [0, 90]}],
  "irregularity": {"uniform": [0, 3]} })";
// Most entries are compared directly with the parameter file. Two are not: infiltration-time is
// split into a time step and an early time, and noise-scale multiplies the phantom's own noise
// level.
const char * const kParameters = R"({ "deformation-initial-pressure": {"uniform": [1, 4]},
  "infiltration-time": {"uniform": [2, 4]}, "infiltration-iterations": {"integer": [2, 4]},
  "noise-scale": {"log-uniform": [0.5, 2]}, "bias-degree": {"integer": [0, 4]},
  "contrast-enhancement-type": ["ring", "uniform", "none"], "noise-model": ["gaussian", "rician"] })";

// Generates four cohorts: two from the same design and seed, one with the same seed but only three
// cases, and one with another seed. The first is compared with each of the others, and then its
// manifest is checked against its own parameter files.
TEST(CohortGenerator, SameDesignAndSeedGiveTheSameCasesAnotherSeedOthers)
{
  vexa_test::ScratchDirectory scratch("cohort");
  const std::string           a = vexa_test::GenerateCohort(TinyDesign(6, 11, kTumour, kParameters), scratch / "a");
  const std::string           b = vexa_test::GenerateCohort(TinyDesign(6, 11, kTumour, kParameters), scratch / "b");
  const std::string fewer = vexa_test::GenerateCohort(TinyDesign(3, 11, kTumour, kParameters), scratch / "fewer");
  const std::string other = vexa_test::GenerateCohort(TinyDesign(6, 12, kTumour, kParameters), scratch / "other");

  EXPECT_EQ(ReadFile(a + "/manifest.csv"), ReadFile(b + "/manifest.csv"));
  const auto rowsA = ReadCsv(a + "/manifest.csv");
  const auto rowsFewer = ReadCsv(fewer + "/manifest.csv");
  const auto rowsOther = ReadCsv(other + "/manifest.csv");
  // One header row and six cases.
  ASSERT_EQ(rowsA.size(), 7u);
  ASSERT_EQ(rowsFewer.size(), 4u);
  // A cohort of three must equal the first three cases of a cohort of six, so a design can be
  // extended without changing the cases already drawn. Row 0 compares the headers.
  for (std::size_t r = 0; r < rowsFewer.size(); ++r)
  {
    EXPECT_EQ(rowsFewer[r], rowsA[r]) << "a case's values depend on the number of cases";
  }
  std::size_t differ = 0;
  for (std::size_t r = 1; r < rowsA.size(); ++r)
  {
    differ += rowsA[r] != rowsOther[r];
    const std::string id = rowsA[r][0];
    std::string       paramsA = ReadFile(a + "/cases/" + id + "/params.xml");
    std::string       paramsB = ReadFile(b + "/cases/" + id + "/params.xml");
    // The parameter files hold absolute paths into their own cohort, so b's folder is replaced by
    // a's before the comparison. The slash is part of the search but not of the replacement, and
    // each pass removes one occurrence until none is left.
    for (std::size_t at; (at = paramsB.find(b + "/")) != std::string::npos;)
    {
      paramsB.replace(at, b.size(), a);
    }
    EXPECT_EQ(paramsA, paramsB) << id;
    EXPECT_EQ(ReadFile(a + "/cases/" + id + "/seed.mha"), ReadFile(b + "/cases/" + id + "/seed.mha")) << id;
  }
  // Every case has to differ, not just some: six differing rows out of seven, the header aside.
  EXPECT_EQ(differ, rowsA.size() - 1) << "another master seed repeated cases";

  // The drawn values are those in the parameter files, the derived ones
  // follow from them, and an element the simulator may not know is written.
  const auto & header = rowsA[0];
  // The noise level in the phantom's own parameter file, which a case's noise-scale multiplies.
  const double base =
    vexa::ReadParametersXML((vexa::TinyPhantomDirectory() + "/params.xml").c_str())->GetT2NoiseStddev();
  for (std::size_t r = 1; r < rowsA.size(); ++r)
  {
    const auto &                                   row = rowsA[r];
    const std::string                              file = a + "/cases/" + row[0] + "/params.xml";
    const vexa::ZuvazAzoulationParameters::Pointer p = vexa::ReadParametersXML(file.c_str());
    ASSERT_TRUE(p);
    SCOPED_TRACE(file);
    EXPECT_DOUBLE_EQ(p->GetDeformationInitialPressure(),
                     std::stod(row[Column(header, "deformation-initial-pressure")]));
    const int iterations = std::stoi(row[Column(header, "infiltration-iterations")]);
    EXPECT_EQ(p->GetInfiltrationIterations(), iterations);
    const double total = std::stod(row[Column(header, "infiltration-time")]);
    // The drawn time is the whole duration, and the file holds the step. A time of 3 with 3
    // iterations gives a step of 1 and, as a quarter of the whole, an early time of 0.75. The
    // tolerance is relative because the values have passed through text in both files.
    EXPECT_NEAR(p->GetInfiltrationTimeStep() * iterations, total, 1e-4 * total);
    EXPECT_NEAR(p->GetInfiltrationEarlyTime(), 0.25 * total, 1e-4 * total);
    const double scale = std::stod(row[Column(header, "noise-scale")]);
    EXPECT_NEAR(p->GetT2NoiseStddev(), base * scale, 1e-4 * base * scale);
    EXPECT_EQ(p->GetFLAIRMaxBiasDegree(), std::stoul(row[Column(header, "bias-degree")]));
    EXPECT_EQ(p->GetContrastEnhancementType(), row[Column(header, "contrast-enhancement-type")]);
    EXPECT_NE(ReadFile(file).find("<noise-model>" + row[Column(header, "noise-model")] + "</noise-model>"),
              std::string::npos);
    EXPECT_EQ(p->GetDeformationSeedFileName(), a + "/cases/" + row[0] + "/seed.mha");
    EXPECT_EQ(p->GetOutputDirectory(), a + "/cases/" + row[0] + "/run");
    EXPECT_EQ(row[Column(header, "status")], "pending");
  }
}

// Voxels joined to the outside through fluid, by a flood fill of the grid.
std::vector<bool>
Outside(const vexa::LabelImageType * labels)
{
  const auto            size = labels->GetLargestPossibleRegion().GetSize();
  const long            nx = size[0], ny = size[1], nz = size[2];
  const unsigned char * l = labels->GetBufferPointer();
  std::vector<bool>     outside(nx * ny * nz, false);
  std::deque<long>      queue;
  // Every voxel labelled 0 is a starting point, wherever it lies, so the fill needs no assumption
  // about the edges of the grid.
  for (long i = 0; i < nx * ny * nz; ++i)
  {
    if (l[i] == 0)
    {
      outside[i] = true;
      queue.push_back(i);
    }
  }
  while (!queue.empty())
  {
    const long i = queue.front();
    queue.pop_front();
    // Undoes the index (z * ny + y) * nx + x. With nx = 4 and ny = 3, index 17 gives x = 1, y = 4
    // % 3 = 1 and z = 17 / 12 = 1, and (1 * 3 + 1) * 4 + 1 is 17 again.
    const long x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
    // Only the six face neighbours count, so fluid that touches the outside just at an edge or a
    // corner stays unconnected.
    const long step[6][3] = { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } };
    for (const auto & s : step)
    {
      const long a = x + s[0], b = y + s[1], c = z + s[2];
      // Without this test a step past the end of a row would land on the first voxel of the next
      // one.
      if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz)
      {
        continue;
      }
      const long j = (c * ny + b) * nx + a;
      // Voxels are marked when queued, not when taken out, so each enters the queue once and the
      // loop ends. Fluid that is never reached stays false, which is how the caller tells the
      // ventricles from the fluid around the brain.
      if (!outside[j] && l[j] == 3)
      {
        outside[j] = true;
        queue.push_back(j);
      }
    }
  }
  return outside;
}

// Checks the chosen centres against distances worked out here from the labels by brute force,
// independently of the generator's own search.
TEST(CohortGenerator, CentresLieInWhiteMatterAtTheirDistancesInTheirHemisphere)
{
  vexa_test::ScratchDirectory         scratch("cohort");
  const std::string                   dir = vexa_test::GenerateCohort(TinyDesign(12, 5, kTumour), scratch / "sites");
  const vexa::LabelImageType::Pointer labels = vexa::ReadLabelImage(vexa::TinyPhantomDirectory() + "/labels.mha");
  const std::vector<bool>             outside = Outside(labels);
  const unsigned char *               l = labels->GetBufferPointer();
  const std::size_t                   n = outside.size();
  double                              low = 1e300, high = -1e300;
  vexa::LabelImageType::PointType     q;
  // Finds the extent in x of everything that is not outside. Its middle serves as the plane
  // between the hemispheres.
  for (std::size_t i = 0; i < n; ++i)
  {
    if (!outside[i])
    {
      labels->TransformIndexToPhysicalPoint(labels->ComputeIndex(i), q);
      low = std::min(low, q[0]);
      high = std::max(high, q[0]);
    }
  }
  const auto rows = ReadCsv(dir + "/manifest.csv");
  ASSERT_EQ(rows.size(), 13u);
  for (std::size_t r = 1; r < rows.size(); ++r)
  {
    SCOPED_TRACE(rows[r][0]);
    vexa::LabelImageType::PointType centre;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The centre's x, y and z are read by position, from columns 2 to 4.
      centre[d] = std::stod(rows[r][2 + d]);
    }
    vexa::LabelImageType::IndexType index;
    ASSERT_TRUE(labels->TransformPhysicalPointToIndex(centre, index));
    EXPECT_EQ(labels->GetPixel(index), 1);
    vexa::LabelImageType::PointType site;
    // Measured from the middle of the voxel that holds the centre, since the written coordinates
    // may lie elsewhere within that voxel.
    labels->TransformIndexToPhysicalPoint(index, site);
    // ITK's physical x axis points to the patient's left, so the left hemisphere has the larger x.
    EXPECT_GT(site[0], 0.5 * (low + high)) << "not in the left hemisphere";
    double toSurface = 1e300, toVentricles = 1e300;
    for (std::size_t i = 0; i < n; ++i)
    {
      // Fluid joined to the outside also has label 3, so the outside flag decides first and such a
      // voxel counts towards the surface. Only enclosed fluid counts towards the ventricles.
      if (outside[i] || l[i] == 3)
      {
        labels->TransformIndexToPhysicalPoint(labels->ComputeIndex(i), q);
        (outside[i] ? toSurface : toVentricles) =
          std::min(outside[i] ? toSurface : toVentricles, site.EuclideanDistanceTo(q));
      }
    }
    // The limits 8 and 4 are those set in kTumour; the small allowance covers rounding.
    EXPECT_GE(toSurface, 8.0 - 1e-6);
    EXPECT_GE(toVentricles, 4.0 - 1e-6);
    // A centre that fits is not enough: the tumour drawn around it must cover at least one voxel.
    EXPECT_GT(std::stoul(rows[r][Column(rows[0], "seed_voxels")]), 0u);
  }
}

} // namespace
