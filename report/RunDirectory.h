#ifndef vexa_RunDirectory_h
#define vexa_RunDirectory_h

#include "common/ImageTypes.h"

#include <string>
#include <vector>

namespace vexa
{

// The results of one finished kelvane run, found through the log file that
// every run writes first ("kelvane_<name>.log"); the dataset name taken from
// it gives every other file name.
class RunDirectory
{
public:
  // The run named by the one log in the directory, or the run of the given
  // dataset name. Raises std::runtime_error when the directory holds no such
  // run, or several runs and no name.
  explicit RunDirectory(const std::string & directory, const std::string & name = std::string());

  const std::string &
  GetPath() const
  {
    return m_Path;
  }
  const std::string &
  GetName() const
  {
    return m_Name;
  }
  std::string
  File(const std::string & suffix) const
  {
    return m_Path + "/" + m_Name + suffix;
  }
  bool
  Has(const std::string & suffix) const;

  // Raises std::runtime_error naming the first file that is not there.
  void
  Require(const std::vector<std::string> & suffixes) const;

  // The suffixes of the volumes every complete run has written.
  static const std::vector<std::string> &
  StandardVolumes();

  // The suffixes of every "<name>_*.mha" in the directory, sorted.
  std::vector<std::string>
  ListVolumes() const;

private:
  std::string m_Path;
  std::string m_Name;
};

// The tumour sub-regions in the field's convention: 0 background and healthy
// tissue, 1 necrotic or non-enhancing core, 2 edema, 3 enhancing.
enum TumourRegion : unsigned char
{
  RegionNone = 0,
  RegionCore = 1,
  RegionEdema = 2,
  RegionEnhancing = 3
};

// The files the region truth is read from: "_regions.mha" when the run wrote
// it, otherwise the enhanced truth and the infiltration map.
std::vector<std::string>
RegionTruthSources(const RunDirectory & run);

// The region truth of a run. Without "_regions.mha" it is derived from the
// enhanced truth: tumour (5) and early infiltration (6) become core,
// enhancing tumour (8) enhancing, and tissue with labels 1 to 4 where the
// written infiltration map reaches a tenth of its maximum edema.
LabelImageType::Pointer
ReadRegionTruth(const RunDirectory & run);

} // namespace vexa

#endif
