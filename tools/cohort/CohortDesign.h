#ifndef vexa_CohortDesign_h
#define vexa_CohortDesign_h

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa
{

// One varied setting of a cohort: a constant, a uniform or log-uniform real
// range, an inclusive integer range, or a choice among listed values.
struct CohortDistribution
{
  enum class Kind
  {
    Constant,
    Uniform,
    LogUniform,
    Integer,
    Choice
  };
  Kind                     kind = Kind::Constant;
  double                   low = 0.0;
  double                   high = 0.0;
  std::vector<std::string> choices; // Constant holds its one value here too
  bool                     given = false;
};

// Where the cases' healthy brains come from.
struct CohortDataset
{
  std::string  directory; // an existing dataset, or empty for a phantom
  std::string  preset;    // phantom preset
  unsigned int phantomSeed = 1;
};

// A cohort: its datasets, size and master seed, the constraints on the
// tumour centre, the seed shape, the varied parameters and the export after
// each case.
struct CohortDesign
{
  std::string                source; // file name, for messages
  std::vector<CohortDataset> datasets;
  std::string                baseParameters; // optional parameter file the cases start from
  unsigned int               cases = 0;
  std::uint64_t              masterSeed = 0;

  double                   minVentricleDistance = 0.0;
  double                   minSurfaceDistance = 0.0;
  std::string              hemisphere = "any";
  std::vector<std::string> lobes;

  // Seed shape: "radius" (sphere) or "radii" (three semi-axes), orientation
  // angles, irregularity amplitude.
  CohortDistribution radius;
  CohortDistribution radii[3];
  CohortDistribution orientation[3];
  CohortDistribution irregularity;

  // Parameter file elements and the settings derived from them, by name.
  std::map<std::string, CohortDistribution> parameters;

  std::string              exportLayout;
  std::string              exportTo;
  std::vector<std::string> exportArguments;

  // Parses a design (JSON); every error names the file and the setting.
  static CohortDesign
  Parse(const std::string & text, const std::string & source);
  static CohortDesign
  Read(const std::string & fileName);
};

// The settings a design may vary, in the order in which every case draws
// them; each draws one number whether it varies or not, so varying one
// setting leaves the others' values unchanged.
struct CohortSetting
{
  const char * name;
  enum class Type
  {
    Real,
    Integer,
    Text
  } type;
};
const std::vector<CohortSetting> &
GetCohortSettings();

} // namespace vexa

#endif
