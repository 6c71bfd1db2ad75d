/*
 * Turns the JSON text of a cohort design into a checked CohortDesign, and reports a broken rule as
 * std::invalid_argument with the source and the place in the JSON. Read loads the file and hands
 * its text to Parse, which goes through the sections in turn and leaves the checks of single
 * values to Parser. Values that may vary between cases become CohortDistribution objects, which
 * are only described here and not sampled. GetCohortSettings supplies both the names accepted
 * under "parameters" and the type by which each value is checked.
 */
#include "tools/cohort/CohortDesign.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vexa
{

// The type of a row decides what a design may give: Integer refuses fractions and takes only an
// "integer" range, Real takes any of the ranges, and Text takes a value or a choice. The table is
// built once and lives to the end of the program, so references to it stay valid.
const std::vector<CohortSetting> &
GetCohortSettings()
{
  using T = CohortSetting::Type;
  // Appending keeps the earlier settings' draws; inserting would shift them.
  static const std::vector<CohortSetting> settings = {
    { "deformation-initial-pressure", T::Real },
    { "deformation-iterations", T::Integer },
    { "deformation-kappa", T::Real },
    { "deformation-damping", T::Real },
    { "infiltration-time", T::Real },
    { "infiltration-iterations", T::Integer },
    { "infiltration-time-step", T::Real },
    { "infiltration-early-fraction", T::Real },
    { "infiltration-early-time", T::Real },
    { "infiltration-reaction-coefficient", T::Real },
    { "white-matter-tensor-multiplier", T::Real },
    { "gray-matter-tensor-multiplier", T::Real },
    { "infiltration-body-force-coefficient", T::Real },
    { "infiltration-body-force-damping", T::Real },
    { "infiltration-body-force-iterations", T::Integer },
    { "brain-young-modulus", T::Real },
    { "brain-poisson-ratio", T::Real },
    { "falx-young-modulus", T::Real },
    { "falx-poisson-ratio", T::Real },
    { "contrast-enhancement-type", T::Text },
    { "noise-model", T::Text },
    { "noise-scale", T::Real },
    { "gad-noise-stddev", T::Real },
    { "t1-noise-stddev", T::Real },
    { "t2-noise-stddev", T::Real },
    { "flair-noise-stddev", T::Real },
    { "bias-degree", T::Integer },
    { "gad-max-bias-degree", T::Integer },
    { "t1-max-bias-degree", T::Integer },
    { "t2-max-bias-degree", T::Integer },
    { "flair-max-bias-degree", T::Integer },
    { "disable-background", T::Integer },
    { "deformation-solver-iterations", T::Integer },
    { "infiltration-solver-iterations", T::Integer },
    { "deformation-solver", T::Text },
    { "infiltration-solver", T::Text },
    { "solver-tolerance", T::Real },
    { "solver-max-iterations", T::Integer },
    { "write-report", T::Integer },
    { "edema-threshold", T::Real },
  };
  return settings;
}

namespace
{

using Json = nlohmann::json;

// Helpers that check one JSON value and convert it. They keep no state besides the source name;
// the place of the value travels along as a dotted path such as "tumour.radii[1]", which ends up
// in the error text.
class Parser
{
public:
  explicit Parser(std::string source)
    : m_Source(std::move(source))
  {
  }

  // Being noreturn, it lets callers go on after a check as if the value were good, without a
  // return of their own. An empty place is left out of the message, as for errors that concern the
  // whole file.
  [[noreturn]] void
  Fail(const std::string & where, const std::string & message) const
  {
    throw std::invalid_argument(m_Source + ": " + (where.empty() ? "" : where + ": ") + message);
  }

  // Refuses keys other than the known ones: a misspelt setting would
  // otherwise be silently left at its default in every case.
  void
  CheckKeys(const Json & object, const std::string & where, const std::set<std::string> & known) const
  {
    // Tested before the keys are walked, and relied on afterwards: code that calls CheckKeys can
    // look up members without asking again whether it holds an object.
    if (!object.is_object())
    {
      this->Fail(where, "must be an object");
    }
    for (const auto & item : object.items())
    {
      if (known.count(item.key()) == 0)
      {
        std::string list;
        for (const std::string & k : known)
        {
          list += (list.empty() ? "" : ", ") + k;
        }
        this->Fail(where, "unknown setting \"" + item.key() + "\" (known: " + list + ")");
      }
    }
  }

  double
  Number(const Json & value, const std::string & where) const
  {
    // JSON true and false are not numbers, so a switch such as "disable-background" has to be
    // written as 1 or 0.
    if (!value.is_number() || !std::isfinite(value.get<double>()))
    {
      this->Fail(where, "must be a finite number, not " + value.dump());
    }
    return value.get<double>();
  }

  std::string
  Text(const Json & value, const std::string & where) const
  {
    if (!value.is_string())
    {
      this->Fail(where, "must be a text, not " + value.dump());
    }
    return value.get<std::string>();
  }

  // Choices are held as text whatever the type of the setting, so numbers pass through here. A
  // value written as 3.0 becomes "3", which suits a whole-number setting.
  static std::string
  Format(const Json & value)
  {
    if (value.is_string())
    {
      return value.get<std::string>();
    }
    std::ostringstream text;
    text << value.get<double>();
    return text.str();
  }

  // Accepts three spellings. A bare value such as 5 gives one entry in choices and leaves the kind
  // as constructed; a list such as [1, 2] is a choice; an object with one key, such as {"uniform":
  // [1, 2]}, names its kind and fills low and high instead of choices. Code that reads the result
  // has to look at the kind to know which of these fields hold the values.
  CohortDistribution
  Distribution(const Json & value, const std::string & where, CohortSetting::Type type) const
  {
    using Kind = CohortDistribution::Kind;
    CohortDistribution d;
    // Marks a value that came through this method, as opposed to a distribution that Parse leaves
    // untouched.
    d.given = true;
    auto scalar = [&](const Json & v, const std::string & w)
    {
      if (type == CohortSetting::Type::Text)
      {
        // A number is let through for a text setting and stored in its printed form; settings with
        // a fixed vocabulary are checked later in Parse.
        if (!v.is_string() && !v.is_number())
        {
          this->Fail(w, "must be a text or a number, not " + v.dump());
        }
        return Format(v);
      }
      const double x = this->Number(v, w);
      if (type == CohortSetting::Type::Integer && x != std::floor(x))
      {
        this->Fail(w, "must be a whole number, not " + v.dump());
      }
      return Format(v);
    };
    if (value.is_array())
    {
      d.kind = Kind::Choice;
      // The order of the list is kept and repeated values stay in it. The index goes into the
      // place, so an error points at the entry, as in "parameters.noise-scale[2]".
      for (std::size_t i = 0; i < value.size(); ++i)
      {
        d.choices.push_back(scalar(value[i], where + "[" + std::to_string(i) + "]"));
      }
      if (d.choices.empty())
      {
        this->Fail(where, "empty choice: list at least one value");
      }
      return d;
    }
    if (!value.is_object())
    {
      d.choices.push_back(scalar(value, where));
      return d;
    }
    // The single key is the name of the distribution, so an empty object fails here as well as one
    // with two kinds. It also makes the use of begin() below valid.
    if (value.size() != 1)
    {
      this->Fail(where, "give one of \"uniform\", \"log-uniform\", \"integer\", \"choice\"");
    }
    const std::string kind = value.begin().key();
    const Json &      args = value.begin().value();
    const std::string at = where + "." + kind;
    // The list inside goes through the same method, so {"choice": [1, 2]} and plain [1, 2] give
    // the same result; only the place in error messages is longer.
    if (kind == "choice")
    {
      return this->Distribution(args, at, type);
    }
    if (kind != "uniform" && kind != "log-uniform" && kind != "integer")
    {
      this->Fail(where, "unknown distribution \"" + kind + "\" (known: uniform, log-uniform, integer, choice)");
    }
    if (type == CohortSetting::Type::Text)
    {
      this->Fail(at, "a text setting takes a value or a choice, not a range");
    }
    if (!args.is_array() || args.size() != 2)
    {
      this->Fail(at, "must be a range [low, high]");
    }
    d.low = this->Number(args[0], at + "[0]");
    d.high = this->Number(args[1], at + "[1]");
    // Equal ends pass, so [5, 5] is a valid range that holds one value.
    if (d.high < d.low)
    {
      std::ostringstream message;
      message << "empty range [" << d.low << ", " << d.high << "]: the high end lies below the low one";
      this->Fail(at, message.str());
    }
    // Covers two cases with one test. A whole-number setting refuses "uniform" and "log-uniform"
    // even when the ends are whole, and a real setting that asks for "integer" must still have
    // whole ends: [2, 5] passes and [2, 5.5] fails.
    if (kind == "integer" || type == CohortSetting::Type::Integer)
    {
      if (kind != "integer" || d.low != std::floor(d.low) || d.high != std::floor(d.high))
      {
        this->Fail(at, "a whole-number setting takes \"integer\": [low, high] with whole ends");
      }
      d.kind = Kind::Integer;
    }
    else if (kind == "log-uniform")
    {
      // The logarithm of the low end must exist. As high is not below low, checking this end
      // covers the whole range.
      if (!(d.low > 0.0))
      {
        this->Fail(at, "a log-uniform range must lie above 0");
      }
      d.kind = Kind::LogUniform;
    }
    else
    {
      d.kind = Kind::Uniform;
    }
    return d;
  }

  // Seed sizes: lengths above 0 (strict) or from 0.
  CohortDistribution
  Length(const Json & value, const std::string & where, bool strict) const
  {
    // Parsed as Real, so every entry in choices is the text of a number and std::stod below can
    // read it back.
    CohortDistribution d = this->Distribution(value, where, CohortSetting::Type::Real);
    auto               bad = [&](double x) { return strict ? !(x > 0.0) : !(x >= 0.0); };
    // True when the values sit in choices, where each has to be tested. For a range the low end is
    // enough, because Distribution has refused a high end below it: [0, 5] fails when strict and
    // passes otherwise.
    const bool         low = d.kind == CohortDistribution::Kind::Constant || d.kind == CohortDistribution::Kind::Choice;
    if (low)
    {
      for (const std::string & c : d.choices)
      {
        if (bad(std::stod(c)))
        {
          this->Fail(where, "value " + c + " is out of range");
        }
      }
    }
    else if (bad(d.low))
    {
      this->Fail(where, std::string("the range must lie ") + (strict ? "above 0" : "at or above 0"));
    }
    return d;
  }

  std::string
  Path(const Json & value, const std::string & where, const std::string & base) const
  {
    const std::string p = this->Text(value, where);
    if (p.empty())
    {
      this->Fail(where, "must not be empty");
    }
    // A relative path counts from the folder of the design, not from the working directory. With
    // base "/a/b", "../data" becomes "/a/data". An absolute path is returned as written, without
    // being normalized.
    return std::filesystem::path(p).is_absolute() ? p : (std::filesystem::path(base) / p).lexically_normal().string();
  }

private:
  std::string m_Source;
};

} // namespace

CohortDesign
CohortDesign::Read(const std::string & fileName)
{
  std::ifstream in(fileName);
  if (!in)
  {
    throw std::invalid_argument("cannot read the design " + fileName);
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The file name serves twice in Parse: as the prefix of error messages and as the start for
  // relative paths.
  return Parse(text.str(), fileName);
}

CohortDesign
CohortDesign::Parse(const std::string & text, const std::string & source)
{
  const Parser p(source);
  Json         root;
  try
  {
    root = Json::parse(text);
  }
  catch (const Json::parse_error & e)
  {
    p.Fail("", std::string("not valid JSON: ") + e.what());
  }
  // For a source that is only a label without a folder, this gives the current directory.
  const std::string base = std::filesystem::absolute(std::filesystem::path(source)).parent_path().string();
  p.CheckKeys(root, "", { "datasets", "base-parameters", "cases", "master-seed", "tumour", "parameters", "export" });

  CohortDesign design;
  design.source = source;
  // The test with contains has to come first, because operator[] on this non-const object would
  // add a null member for a missing key.
  if (!root.contains("datasets") || !root["datasets"].is_array() || root["datasets"].empty())
  {
    p.Fail("datasets", "list at least one dataset");
  }
  for (std::size_t i = 0; i < root["datasets"].size(); ++i)
  {
    const Json &      d = root["datasets"][i];
    const std::string where = "datasets[" + std::to_string(i) + "]";
    p.CheckKeys(d, where, { "phantom", "seeds", "directory" });
    // Equal answers mean that both keys are there or neither is, and either case is an error.
    if (d.contains("directory") == d.contains("phantom"))
    {
      p.Fail(where, "give either \"phantom\" (a preset) or \"directory\"");
    }
    if (d.contains("directory"))
    {
      if (d.contains("seeds"))
      {
        p.Fail(where, "\"seeds\" belongs to a phantom");
      }
      // The two kinds of dataset share one record: this one has a directory and an empty preset,
      // while a phantom has an empty directory, a preset and a seed.
      design.datasets.push_back({ p.Path(d["directory"], where + ".directory", base), "", 0 });
      continue;
    }
    const std::string preset = p.Text(d["phantom"], where + ".phantom");
    // Without "seeds" the loop below runs once and adds a single phantom with seed 1.
    double            first = 1.0, last = 1.0;
    if (d.contains("seeds"))
    {
      const Json & s = d["seeds"];
      if (!s.is_array() || s.size() != 2)
      {
        p.Fail(where + ".seeds", "must be a range [first, last]");
      }
      first = p.Number(s[0], where + ".seeds[0]");
      last = p.Number(s[1], where + ".seeds[1]");
      // The upper bound is the largest 32-bit unsigned value, so the cast to unsigned int below
      // cannot overflow.
      if (first != std::floor(first) || last != std::floor(last) || first < 0 || last > 4294967295.0)
      {
        p.Fail(where + ".seeds", "phantom seeds are whole numbers from 0");
      }
      if (last < first)
      {
        p.Fail(where + ".seeds", "empty range: the last seed lies below the first");
      }
      // The number of phantoms is last - first + 1. Seeds [1, 10000] differ by 9999 and give the
      // 10000 allowed; [0, 10000] would give one more and fails.
      if (last - first >= 10000)
      {
        p.Fail(where + ".seeds", "more than 10000 phantoms");
      }
    }
    // Both ends are included, so [3, 5] adds seeds 3, 4 and 5. Counting in double is exact for
    // whole numbers of this size, and it lets the loop pass the largest seed, where an unsigned
    // counter would wrap to 0 and never end.
    for (double s = first; s <= last; ++s)
    {
      design.datasets.push_back({ "", preset, static_cast<unsigned int>(s) });
    }
  }
  if (root.contains("base-parameters"))
  {
    design.baseParameters = p.Path(root["base-parameters"], "base-parameters", base);
  }
  if (!root.contains("cases"))
  {
    p.Fail("cases", "the number of cases is required");
  }
  const double cases = p.Number(root["cases"], "cases");
  if (cases != std::floor(cases) || cases < 1 || cases > 1000000)
  {
    p.Fail("cases", "must be a whole number from 1 to 1000000");
  }
  design.cases = static_cast<unsigned int>(cases);
  if (!root.contains("master-seed"))
  {
    p.Fail("master-seed", "the master random seed is required");
  }
  const double seed = p.Number(root["master-seed"], "master-seed");
  // The bound is 2 to the power 53, up to which a double holds every whole number exactly; the
  // seed is read as a double before it is cast.
  if (seed != std::floor(seed) || seed < 0 || seed > 9007199254740992.0)
  {
    p.Fail("master-seed", "must be a whole number from 0");
  }
  design.masterSeed = static_cast<std::uint64_t>(seed);

  // A missing section is treated as an empty object, so the lines below need no separate case for
  // it and the defaults apply.
  const Json tumour = root.value("tumour", Json::object());
  p.CheckKeys(tumour,
              "tumour",
              { "min-ventricle-distance",
                "min-surface-distance",
                "hemisphere",
                "lobes",
                "radius",
                "radii",
                "orientation",
                "irregularity" });
  if (tumour.contains("min-ventricle-distance"))
  {
    design.minVentricleDistance = p.Number(tumour["min-ventricle-distance"], "tumour.min-ventricle-distance");
  }
  if (tumour.contains("min-surface-distance"))
  {
    design.minSurfaceDistance = p.Number(tumour["min-surface-distance"], "tumour.min-surface-distance");
  }
  if (design.minVentricleDistance < 0 || design.minSurfaceDistance < 0)
  {
    p.Fail("tumour", "distances must not be negative");
  }
  if (tumour.contains("hemisphere"))
  {
    design.hemisphere = p.Text(tumour["hemisphere"], "tumour.hemisphere");
    if (design.hemisphere != "left" && design.hemisphere != "right" && design.hemisphere != "any")
    {
      p.Fail("tumour.hemisphere", "\"" + design.hemisphere + "\" is not left, right or any");
    }
  }
  if (tumour.contains("lobes"))
  {
    const Json & lobes = tumour["lobes"];
    // Leaving the key out keeps design.lobes empty, but an empty list written in the design is
    // refused.
    if (!lobes.is_array() || lobes.empty())
    {
      p.Fail("tumour.lobes", "list at least one of frontal, parietal, temporal, occipital");
    }
    for (const Json & l : lobes)
    {
      const std::string lobe = p.Text(l, "tumour.lobes");
      if (lobe != "frontal" && lobe != "parietal" && lobe != "temporal" && lobe != "occipital")
      {
        p.Fail("tumour.lobes", "\"" + lobe + "\" is not frontal, parietal, temporal or occipital");
      }
      design.lobes.push_back(lobe);
    }
  }
  if (tumour.contains("radius") && tumour.contains("radii"))
  {
    p.Fail("tumour", "give \"radius\" (a sphere) or \"radii\" (an ellipsoid), not both");
  }
  if (tumour.contains("radii"))
  {
    if (!tumour["radii"].is_array() || tumour["radii"].size() != 3)
    {
      p.Fail("tumour.radii", "must list three semi-axes");
    }
    for (unsigned int a = 0; a < 3; ++a)
    {
      design.radii[a] = p.Length(tumour["radii"][a], "tumour.radii[" + std::to_string(a) + "]", true);
    }
  }
  // Runs even when "radii" is given or no radius is named, so radius is filled, with 10 if need
  // be, and marked as given in either case. The radii are marked only when listed, which makes
  // them the ones to test for an ellipsoid.
  design.radius = p.Length(tumour.value("radius", Json(10.0)), "tumour.radius", true);
  if (tumour.contains("orientation"))
  {
    if (!tumour["orientation"].is_array() || tumour["orientation"].size() != 3)
    {
      p.Fail("tumour.orientation", "must list three angles in degrees");
    }
    for (unsigned int a = 0; a < 3; ++a)
    {
      // Uses Distribution and not Length, since angles may be zero or negative.
      design.orientation[a] = p.Distribution(
        tumour["orientation"][a], "tumour.orientation[" + std::to_string(a) + "]", CohortSetting::Type::Real);
    }
  }
  else
  {
    for (CohortDistribution & o : design.orientation)
    {
      // Puts a fixed angle of 0 where Distribution would store a bare value, without marking it as
      // given.
      o.choices = { "0" };
    }
  }
  design.irregularity = p.Length(tumour.value("irregularity", Json(0.0)), "tumour.irregularity", false);

  const Json            parameters = root.value("parameters", Json::object());
  std::set<std::string> known;
  // Built from the settings table, so a new row there is accepted here without further change.
  for (const CohortSetting & s : GetCohortSettings())
  {
    known.insert(s.name);
  }
  p.CheckKeys(parameters, "parameters", known);
  // Only settings named in the design get an entry, and the checks for conflicting pairs further
  // down depend on that.
  for (const CohortSetting & s : GetCohortSettings())
  {
    if (parameters.contains(s.name))
    {
      design.parameters[s.name] = p.Distribution(parameters[s.name], std::string("parameters.") + s.name, s.type);
    }
  }
  // The texts the simulator knows, so that a typo fails now rather than in
  // every case.
  const std::map<std::string, std::set<std::string>> texts = {
    { "contrast-enhancement-type", { "ring", "uniform", "none" } },
    { "noise-model", { "gaussian", "rician" } },
    { "deformation-solver", { "jacobi-gmres", "cg" } },
    { "infiltration-solver", { "jacobi-gmres", "cg" } },
  };
  for (const auto & t : texts)
  {
    const auto d = design.parameters.find(t.first);
    // Text settings cannot be ranges, so choices holds all the values they can take. An absent
    // setting gives an empty list and is passed over.
    for (const std::string & c : d == design.parameters.end() ? std::vector<std::string>() : d->second.choices)
    {
      // Lower case is used for the comparison only: "Ring" is accepted and stays "Ring" in the
      // design.
      std::string lower = c;
      for (char & ch : lower)
      {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      if (t.second.count(lower) == 0)
      {
        p.Fail("parameters." + t.first, "\"" + c + "\" is not a known value");
      }
    }
  }
  // Presence alone is a conflict, whatever the values, because both keys would set the same
  // quantity.
  if (design.parameters.count("infiltration-time") != 0 && design.parameters.count("infiltration-time-step") != 0)
  {
    p.Fail("parameters", "give \"infiltration-time\" (the total) or \"infiltration-time-step\", not both");
  }
  if (design.parameters.count("infiltration-early-fraction") != 0 &&
      design.parameters.count("infiltration-early-time") != 0)
  {
    p.Fail("parameters", "give \"infiltration-early-fraction\" or \"infiltration-early-time\", not both");
  }

  // Without this section exportLayout and exportTo keep the values they were constructed with.
  if (root.contains("export"))
  {
    const Json & e = root["export"];
    p.CheckKeys(e, "export", { "layout", "to", "arguments" });
    if (!e.contains("layout") || !e.contains("to"))
    {
      p.Fail("export", "needs \"layout\" and \"to\"");
    }
    design.exportLayout = p.Text(e["layout"], "export.layout");
    if (design.exportLayout != "nnunet" && design.exportLayout != "brats" && design.exportLayout != "nifti")
    {
      p.Fail("export.layout", "\"" + design.exportLayout + "\" is not nnunet, brats or nifti");
    }
    design.exportTo = p.Path(e["to"], "export.to", base);
    // Arguments are optional and keep their order. Each must be a text, so a number has to be
    // quoted in the design.
    for (const Json & a : e.value("arguments", Json::array()))
    {
      design.exportArguments.push_back(p.Text(a, "export.arguments"));
    }
  }
  return design;
}

} // namespace vexa
