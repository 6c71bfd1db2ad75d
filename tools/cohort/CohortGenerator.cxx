/*
 * Turns a cohort design into a directory of cases ready to run. Generate prepares the datasets and
 * their candidate tumour sites, then gives each case its own random stream: Draw turns the numbers
 * into values held as text, the seed image is built from them, and ParameterElements merges the
 * settings into a parameter file that RunProblem must accept. The draws come in a fixed order, so
 * adding, removing or swapping one shifts the values drawn after it. The samples are written once
 * all cases have succeeded, and the manifest is built from them.
 */
#include "tools/cohort/CohortGenerator.h"

#include "common/ImageIO.h"
#include "params/ParametersXML.h"
#include "phantom/PhantomGenerator.h"
#include "phantom/PhantomIO.h"
#include "phantom/SeedImageBuilder.h"
#include "tools/cohort/CohortLayout.h"
#include "tools/cohort/TumourSites.h"

#include <itkMacro.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace fs = std::filesystem;

namespace
{

// SplitMix64: tiny, fast, and its outputs are fixed by the seed on every
// platform, unlike the standard library's distributions.
class CaseRandom
{
public:
  // The master seed is mixed once before the index goes in. The multiplier is odd, so different
  // indices give different products modulo 2^64, and thus different starting states under one
  // master seed; index 0 leaves the mixed master as it is.
  CaseRandom(std::uint64_t master, std::uint64_t index)
    : m_State(master)
  {
    m_State = this->Next() ^ (index * 0xD1B54A32D192ED03ull);
    // The output is dropped, but the step counts: without it every case would get other values
    // from the same master seed.
    this->Next();
  }
  std::uint64_t
  Next()
  {
    std::uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double
  Uniform()
  {
    // Keeps the top 53 bits, as many as a double's significand holds, so the conversion is exact
    // and the largest result is 1 - 2^-53, below 1.
    return static_cast<double>(this->Next() >> 11) * 0x1.0p-53;
  }

private:
  std::uint64_t m_State;
};

// Reals go into the files and the manifest with the parameter writer's six
// significant digits; the case uses the value as written.
std::string
Format(double x)
{
  std::ostringstream text;
  text << x;
  return text.str();
}

// Maps u in [0, 1) to an index from 0 to n - 1: with n = 4, u = 0.6 gives 2.4 and so 2. The cap
// catches a product that rounds up to n. n must be at least 1, because n - 1 wraps around at 0.
std::size_t
Pick(double u, std::size_t n)
{
  return std::min(static_cast<std::size_t>(u * static_cast<double>(n)), n - 1);
}

std::string
Draw(const CohortDistribution & d, CaseRandom & random)
{
  using Kind = CohortDistribution::Kind;
  // Taken before the switch so that a constant moves the stream on as well; turning a constant
  // into a range then leaves the later draws alone.
  const double u = random.Uniform();
  switch (d.kind)
  {
    case Kind::Constant:
      return d.choices.empty() ? "0" : d.choices.front(); // empty: a setting the design leaves out
    case Kind::Choice:
      return d.choices[Pick(u, d.choices.size())];
    case Kind::Uniform:
      return Format(d.low + u * (d.high - d.low));
    case Kind::LogUniform:
      // Uniform in the logarithm: between 1 and 100, u = 0.5 gives 10, not 50.5. Both bounds must
      // be above 0.
      return Format(std::exp(std::log(d.low) + u * (std::log(d.high) - std::log(d.low))));
    case Kind::Integer:
      // Both ends are included: low 2 and high 5 make four values, and u = 0.5 picks index 2,
      // which is 4.
      return Format(d.low + static_cast<double>(Pick(u, static_cast<std::size_t>(d.high - d.low) + 1)));
  }
  return d.choices.front();
}

// Kept in memory through the whole case loop, since a case that picks the dataset needs its sites
// for the centre and its labels for the seed image.
struct Dataset
{
  std::string                  directory; // absolute
  std::string                  name;      // for the manifest
  LabelImageType::Pointer      labels;
  std::unique_ptr<TumourSites> sites;
};

// The checks the simulator makes before it starts, made here so that a bad
// design fails when the cohort is written rather than case by case.
std::string
RunProblem(ZuvazAzoulationParameters * p)
{
  if (p == nullptr)
  {
    return "the parameter file holds no parameters";
  }
  if (!p->CheckValues())
  {
    return "invalid parameter values (negative iterations or pressure, or a time step of 0)";
  }
  if (p->GetInfiltrationIterations() < 2)
  {
    return "infiltration-iterations must be at least 2";
  }
  // A time step of 2 with 50 iterations gives a total of 100, and an early time of exactly 100 is
  // already refused.
  const float total = static_cast<float>(p->GetInfiltrationTimeStep() * p->GetInfiltrationIterations());
  if (p->GetInfiltrationEarlyTime() >= total)
  {
    return "the early infiltration time must lie before time step x iterations = " + Format(total);
  }
  if (p->GetDeformationKappa() <= 0)
  {
    return "deformation-kappa must be > 0";
  }
  if (p->GetDeformationDamping() <= 0)
  {
    return "deformation-damping must be > 0";
  }
  // Empty text means that the checks found no problem, which is what Generate tests for.
  return "";
}

// The parameter file elements of a case: the drawn ones, and those that
// the derived settings give (from the total infiltration time, the noise
// scale and the common bias degree) where the design does not set them.
std::map<std::string, std::string>
ParameterElements(std::map<std::string, std::string> drawn, const ZuvazAzoulationParameters * p)
{
  // The four names erased next are settings of the design and not elements of the file; they act
  // through the elements computed from them below.
  std::map<std::string, std::string> elements = drawn;
  elements.erase("infiltration-time");
  elements.erase("infiltration-early-fraction");
  elements.erase("noise-scale");
  elements.erase("bias-degree");
  // A drawn count goes before the base's, because it is the one the case's file will hold.
  const double iterations = drawn.count("infiltration-iterations") ? std::stod(drawn["infiltration-iterations"])
                                                                   : p->GetInfiltrationIterations();
  if (drawn.count("infiltration-time"))
  {
    // A total time of 100 over 50 iterations gives a step of 2.
    elements["infiltration-time-step"] = Format(std::stod(drawn["infiltration-time"]) / iterations);
  }
  if (drawn.count("infiltration-time") || drawn.count("infiltration-early-fraction"))
  {
    // Looks in elements rather than drawn, so that a step just computed from the total time is
    // used, as rounded. With step 2, 50 iterations and the default fraction 0.25 the early time
    // becomes 25.
    const double step = elements.count("infiltration-time-step") ? std::stod(elements["infiltration-time-step"])
                                                                 : p->GetInfiltrationTimeStep();
    const double fraction =
      drawn.count("infiltration-early-fraction") ? std::stod(drawn["infiltration-early-fraction"]) : 0.25;
    if (!elements.count("infiltration-early-time"))
    {
      elements["infiltration-early-time"] = Format(fraction * step * iterations);
    }
  }
  if (drawn.count("noise-scale"))
  {
    const double                          s = std::stod(drawn["noise-scale"]);
    const std::pair<const char *, double> noise[] = { { "gad-noise-stddev", p->GetGadNoiseStddev() },
                                                      { "t1-noise-stddev", p->GetT1NoiseStddev() },
                                                      { "t2-noise-stddev", p->GetT2NoiseStddev() },
                                                      { "flair-noise-stddev", p->GetFLAIRNoiseStddev() } };
    for (const auto & n : noise)
    {
      // emplace leaves an entry that is already there, so a deviation the design sets itself wins.
      // Otherwise the base's value is scaled: 3 with a scale of 2 becomes 6.
      elements.emplace(n.first, Format(s * n.second));
    }
  }
  if (drawn.count("bias-degree"))
  {
    for (const char * name :
         { "gad-max-bias-degree", "t1-max-bias-degree", "t2-max-bias-degree", "flair-max-bias-degree" })
    {
      elements.emplace(name, drawn["bias-degree"]);
    }
  }
  return elements;
}

} // namespace

void
CohortGenerator::Generate(const CohortDesign & design, const std::string & directory)
{
  // Made absolute because paths built from it go into the parameter files, which must hold from
  // any working directory.
  const CohortLayout layout(fs::absolute(directory).lexically_normal().string());
  // The samples file marks a generated cohort. An attempt that failed before writing it can be
  // repeated in the same directory.
  if (fs::exists(layout.Samples()))
  {
    throw std::invalid_argument(directory + " already holds a cohort; write the new one into another directory");
  }
  auto say = [&](const std::string & line)
  {
    if (m_Progress)
    {
      m_Progress(line);
    }
  };
  fs::create_directories(layout.Directory() + "/cases");

  // Datasets: the phantoms are generated once into the cohort; a complete
  // one (its params.xml is written last) is kept.
  std::vector<Dataset>     datasets;
  TumourSites::Constraints constraints{
    design.minVentricleDistance, design.minSurfaceDistance, design.hemisphere, design.lobes
  };
  for (const CohortDataset & d : design.datasets)
  {
    Dataset dataset;
    if (d.directory.empty())
    {
      // Named by preset and seed, so two entries with the same pair share one phantom: the second
      // finds params.xml and generates nothing.
      dataset.name = "datasets/" + d.preset + "-" + std::to_string(d.phantomSeed);
      dataset.directory = layout.Directory() + "/" + dataset.name;
      if (!fs::exists(dataset.directory + "/params.xml"))
      {
        say("generating the " + d.preset + " phantom with seed " + std::to_string(d.phantomSeed));
        PhantomGenerator generator;
        generator.SetPreset(FindPhantomPreset(d.preset));
        generator.SetSeed(d.phantomSeed);
        generator.SetNumberOfThreads(m_Threads);
        generator.Generate(dataset.directory);
      }
    }
    else
    {
      dataset.directory = fs::absolute(d.directory).lexically_normal().string();
      dataset.name = dataset.directory;
    }
    const std::string labelsFile = dataset.directory + "/labels.mha";
    if (!fs::exists(labelsFile))
    {
      throw std::runtime_error(design.source + ": dataset " + dataset.directory + " has no labels.mha");
    }
    try
    {
      dataset.labels = ReadLabelImage(labelsFile);
    }
    catch (const itk::ExceptionObject & e)
    {
      // Rethrown as std::runtime_error, one of the two types that callers are told to expect.
      throw std::runtime_error("cannot read " + labelsFile + ": " + OneLine(e.GetDescription()));
    }
    dataset.sites = std::make_unique<TumourSites>(dataset.labels, constraints, design.source + ": " + dataset.name);
    datasets.push_back(std::move(dataset));
  }

  // The columns follow GetCohortSettings, not the map's alphabetical order, and show settings as
  // drawn: a design that gives noise-scale gets that column, not the deviations computed from it.
  std::vector<std::string> columns;
  for (const CohortSetting & s : GetCohortSettings())
  {
    if (design.parameters.count(s.name) != 0)
    {
      columns.push_back(s.name);
    }
  }
  std::ostringstream samples;
  samples << "case,dataset,centre_x,centre_y,centre_z,radius_x,radius_y,radius_z,orientation_x,orientation_y,"
             "orientation_z,irregularity,irregularity_seed,seed_voxels";
  for (const std::string & c : columns)
  {
    samples << "," << c;
  }
  samples << "\n";

  // At least four digits, and more for larger cohorts, so that names sort by number: with 12000
  // cases the first is case-00001.
  const std::size_t width = std::max<std::size_t>(4, std::to_string(design.cases).size());
  for (unsigned int c = 0; c < design.cases; ++c)
  {
    std::string id = std::to_string(c + 1);
    id = "case-" + std::string(width - id.size(), '0') + id;
    // The stream's index counts from 0, while the name above counts from 1.
    CaseRandom      random(design.masterSeed, c);
    const Dataset & dataset = datasets[Pick(random.Uniform(), datasets.size())];

    const std::size_t         site = Pick(random.Uniform(), dataset.sites->Size());
    LabelImageType::PointType centre = dataset.sites->Centre(site);
    double                    values[6]; // semi-axes, then angles
    // Each offset stays within half the voxel's spacing. The trip through Format and back makes
    // the seed use the very centre that the samples show.
    for (unsigned int d = 0; d < 3; ++d)
    {
      // Anywhere in the voxel, so that centres do not all sit on the grid.
      centre[d] = std::stod(Format(centre[d] + (random.Uniform() - 0.5) * dataset.sites->GetSpacing()[d]));
    }
    // The size takes four numbers whichever form the design uses, one for the common radius and
    // three for the semi-axes; radii[0].given alone decides which of them count.
    const std::string radius = Draw(design.radius, random);
    for (unsigned int a = 0; a < 3; ++a)
    {
      const std::string r = Draw(design.radii[a], random);
      values[a] = std::stod(design.radii[0].given ? r : radius);
    }
    for (unsigned int a = 0; a < 3; ++a)
    {
      values[3 + a] = std::stod(Draw(design.orientation[a], random));
    }
    const double                       irregularity = std::stod(Draw(design.irregularity, random));
    // The top 24 bits plus 1, so between 1 and 16777216 and never 0. It is drawn even when the
    // irregularity is 0, to keep the stream in step.
    const unsigned int                 irregularitySeed = static_cast<unsigned int>(random.Next() >> 40) + 1;
    std::map<std::string, std::string> drawn;
    for (const CohortSetting & s : GetCohortSettings())
    {
      const auto        given = design.parameters.find(s.name);
      const std::string value = given == design.parameters.end() ? std::string() : Draw(given->second, random);
      if (given == design.parameters.end())
      {
        // Stands in for the Draw of a setting the design leaves out; both move the stream on by
        // one step.
        random.Next();
      }
      else
      {
        drawn[s.name] = value;
      }
    }

    // The seed.
    const std::string caseDir = layout.CaseDirectory(id);
    fs::create_directories(caseDir);
    SeedImageBuilder builder;
    builder.SetCentre(centre[0], centre[1], centre[2]);
    builder.SetRadii(values[0], values[1], values[2]);
    if (values[3] != 0.0 || values[4] != 0.0 || values[5] != 0.0)
    {
      builder.SetOrientation(values[3], values[4], values[5]);
    }
    if (irregularity > 0.0)
    {
      builder.SetIrregularity(irregularity, irregularitySeed);
    }
    try
    {
      WritePhantomImage(caseDir + "/seed.mha", builder.Build(dataset.labels).GetPointer());
    }
    catch (const std::runtime_error & e)
    {
      throw std::runtime_error(id + ": " + e.what());
    }

    // The parameter file: the base, pointed at this case, with the drawn
    // elements. Elements the parameter class does not know yet are written
    // all the same, so a newer simulator sees them.
    std::string base = design.baseParameters;
    // The design's own base file comes first, then the dataset's params.xml, and failing both a
    // new parameter object.
    if (base.empty() && fs::exists(dataset.directory + "/params.xml"))
    {
      base = dataset.directory + "/params.xml";
    }
    ZuvazAzoulationParameters::Pointer p;
    if (base.empty())
    {
      p = ZuvazAzoulationParameters::New();
      p->SetDatasetName(fs::path(dataset.directory).filename().string());
    }
    else
    {
      p = ReadParametersXML(base.c_str());
      if (!p)
      {
        throw std::runtime_error(base + ": no tumor-simulation-parameters element");
      }
    }
    p->SetInputDirectory(dataset.directory);
    // The run directory is only named here. It must not be created, because CohortLayout::GetState
    // takes its existence to mean that the case is complete.
    p->SetOutputDirectory(caseDir + "/run");
    p->SetDeformationSeedFileName(caseDir + "/seed.mha");
    const std::string draft = caseDir + "/draft-params.xml";
    if (!WriteParametersXML(draft.c_str(), p))
    {
      throw std::runtime_error(base + ": invalid parameter values");
    }
    std::string                              xml = ReadTextFile(draft);
    const std::map<std::string, std::string> elements = ParameterElements(drawn, p);
    // Only names listed in GetCohortSettings reach the file, so a new computed element has to be
    // listed there too.
    for (const CohortSetting & s : GetCohortSettings())
    {
      const auto e = elements.find(s.name);
      if (e != elements.end())
      {
        SetParameterElement(xml, s.name, e->second);
      }
    }
    WriteTextFileAtomically(draft, xml);
    // The file is read back because p never receives the drawn and computed elements; checking p
    // would test the base alone.
    const std::string problem = RunProblem(ReadParametersXML(draft.c_str()));
    if (!problem.empty())
    {
      throw std::runtime_error(design.source + ": " + id + ": " + problem);
    }
    // The final name appears only after the checks have passed; a refused case is left with its
    // draft.
    fs::rename(draft, caseDir + "/params.xml");

    // These fields must keep the order of the header written before the loop: fourteen fixed ones,
    // then the columns.
    samples << id << "," << CsvField(dataset.name);
    for (unsigned int d = 0; d < 3; ++d)
    {
      samples << "," << Format(centre[d]);
    }
    for (const double v : values)
    {
      samples << "," << Format(v);
    }
    samples << "," << Format(irregularity) << "," << irregularitySeed << "," << builder.GetNumberOfBrainVoxels();
    for (const std::string & column : columns)
    {
      samples << "," << CsvField(drawn[column]);
    }
    samples << "\n";
    if ((c + 1) % 100 == 0 || c + 1 == design.cases)
    {
      say("wrote " + std::to_string(c + 1) + " of " + std::to_string(design.cases) + " cases");
    }
  }

  if (!design.exportLayout.empty())
  {
    nlohmann::json e;
    e["layout"] = design.exportLayout;
    e["to"] = fs::absolute(design.exportTo).lexically_normal().string();
    e["arguments"] = design.exportArguments;
    WriteTextFileAtomically(layout.Directory() + "/export.json", e.dump(2) + "\n");
  }
  // UpdateManifest reads this file, so it has to be written first. Once it exists, another
  // Generate into this directory is refused.
  WriteTextFileAtomically(layout.Samples(), samples.str());
  layout.UpdateManifest();
}

} // namespace vexa
