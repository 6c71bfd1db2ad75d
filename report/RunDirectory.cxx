/*
 * Finds a simulation run in a directory by its log file and gives access to the volumes stored
 * beside it. The constructor settles the dataset name or throws, and the other methods rely on
 * that name to form or match file names. On top of this, the region truth is either read
 * ready-made or derived from the discrete truth and the infiltration map.
 */
#include "report/RunDirectory.h"

#include "common/ImageIO.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vexa
{

namespace
{

const std::string LogPrefix = "kelvane_";
const std::string LogSuffix = ".log";

bool
EndsWith(const std::string & text, const std::string & end)
{
  // The size test must come first, since the subtraction would wrap round for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The edema fallback's threshold, as a fraction of the written infiltration's
// maximum: the written map is rescaled, so absolute concentrations are lost.
constexpr double EdemaFraction = 0.1;

} // namespace

// Collects the names of all runs in the directory, then picks one. A given name must be among
// them; an empty name is accepted only if there is exactly one run.
RunDirectory::RunDirectory(const std::string & directory, const std::string & name)
  : m_Path(directory)
{
  // Strips trailing slashes so that joined paths stay tidy, but leaves a lone "/" as the root.
  while (m_Path.size() > 1 && m_Path.back() == '/')
  {
    m_Path.pop_back();
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(m_Path, ec))
  {
    throw std::runtime_error("not a directory: " + directory);
  }
  std::vector<std::string> names;
  // If the directory cannot be opened, the error code is set and the loop body does not run; the
  // check after the loop reports it.
  for (const auto & entry : std::filesystem::directory_iterator(m_Path, ec))
  {
    const std::string file = entry.path().filename().string();
    if (entry.is_regular_file() && file.size() > LogPrefix.size() + LogSuffix.size() &&
        file.compare(0, LogPrefix.size(), LogPrefix) == 0 && EndsWith(file, LogSuffix))
    {
      // "kelvane_case7.log" has 17 characters, less 8 and 4, which leaves "case7". The strict size
      // test above rules out a log with an empty name.
      names.push_back(file.substr(LogPrefix.size(), file.size() - LogPrefix.size() - LogSuffix.size()));
    }
  }
  if (ec)
  {
    throw std::runtime_error("cannot read the directory " + directory + ": " + ec.message());
  }
  if (!name.empty())
  {
    if (std::find(names.begin(), names.end(), name) == names.end())
    {
      throw std::runtime_error("no kelvane run of " + name + " in " + directory + ": it holds no kelvane_" + name +
                               ".log");
    }
    m_Name = name;
    return;
  }
  if (names.empty())
  {
    throw std::runtime_error("no kelvane run in " + directory + ": it holds no kelvane_<name>.log");
  }
  if (names.size() > 1)
  {
    // Directory order is unspecified, so sorting makes the two names in the message repeatable.
    std::sort(names.begin(), names.end());
    throw std::runtime_error("several kelvane runs in " + directory + " (" + names[0] + ", " + names[1] +
                             "): name the dataset of the one to use");
  }
  m_Name = names.front();
}

bool
RunDirectory::Has(const std::string & suffix) const
{
  // With an error code the query does not throw; a file that cannot be examined counts as absent.
  std::error_code ec;
  return std::filesystem::is_regular_file(this->File(suffix), ec);
}

// Stops at the first missing file, so the message names one file even if several are absent.
void
RunDirectory::Require(const std::vector<std::string> & suffixes) const
{
  for (const std::string & suffix : suffixes)
  {
    if (!this->Has(suffix))
    {
      throw std::runtime_error("the run in " + m_Path + " is incomplete: " + this->File(suffix) + " is missing");
    }
  }
}

const std::vector<std::string> &
RunDirectory::StandardVolumes()
{
  static const std::vector<std::string> volumes = {
    "_seed.mha",
    "_warped_labels1.mha",
    "_def1.mha",
    "_def1_inverse.mha",
    "_modified_dti.mha",
    "_warped_labels2.mha",
    "_def2.mha",
    "_def2_inverse.mha",
    "_infil.mha",
    "_early_infil.mha",
    "_prob1.mha",
    "_prob2.mha",
    "_prob3.mha",
    "_prob4.mha",
    "_prob5.mha",
    "_prob6.mha",
    "_prob7.mha",
    "_enh_prob1.mha",
    "_enh_prob2.mha",
    "_enh_prob3.mha",
    "_enh_prob4.mha",
    "_enh_prob5.mha",
    "_enh_prob6.mha",
    "_enh_prob7.mha",
    "_T1Gad.mha",
    "_T1.mha",
    "_T2.mha",
    "_FLAIR.mha",
    "_discrete_truth.mha",
    "_discrete_enh_truth.mha",
  };
  return volumes;
}

std::vector<std::string>
RunDirectory::ListVolumes() const
{
  const std::string        prefix = m_Name + "_";
  std::vector<std::string> suffixes;
  for (const auto & entry : std::filesystem::directory_iterator(m_Path))
  {
    const std::string file = entry.path().filename().string();
    if (entry.is_regular_file() && file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
        EndsWith(file, ".mha"))
    {
      // Only the name is cut off, so the suffix keeps its underscore: "case7_T1.mha" gives
      // "_T1.mha", the form that Has and StandardVolumes use.
      suffixes.push_back(file.substr(m_Name.size()));
    }
  }
  std::sort(suffixes.begin(), suffixes.end());
  return suffixes;
}

// The files that ReadRegionTruth will read for this run. Both functions must prefer the ready-made
// regions in the same way, or the check there would cover the wrong files.
std::vector<std::string>
RegionTruthSources(const RunDirectory & run)
{
  if (run.Has("_regions.mha"))
  {
    return { "_regions.mha" };
  }
  return { "_discrete_enh_truth.mha", "_infil.mha" };
}

LabelImageType::Pointer
ReadRegionTruth(const RunDirectory & run)
{
  run.Require(RegionTruthSources(run));
  if (run.Has("_regions.mha"))
  {
    return ReadLabelImage(run.File("_regions.mha"));
  }
  LabelImageType::Pointer truth = ReadLabelImage(run.File("_discrete_enh_truth.mha"));
  FloatImageType::Pointer infiltration = ReadFloatImage(run.File("_infil.mha"));
  // The loop below advances the iterators of both images together, so their sizes must match.
  if (infiltration->GetLargestPossibleRegion().GetSize() != truth->GetLargestPossibleRegion().GetSize())
  {
    throw std::runtime_error(run.File("_infil.mha") + " and " + run.File("_discrete_enh_truth.mha") +
                             " have different sizes");
  }
  // Starting from 0 means that a map without positive values leaves the maximum at 0.
  float maximum = 0.0f;
  for (itk::ImageRegionConstIterator<FloatImageType> it(infiltration, infiltration->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    maximum = std::max(maximum, it.Get());
  }
  // A maximum of 0.8 puts the threshold at 0.08.
  const float edema = static_cast<float>(EdemaFraction * maximum);

  LabelImageType::Pointer regions = LabelImageType::New();
  regions->CopyInformation(truth);
  regions->SetRegions(truth->GetLargestPossibleRegion());
  regions->Allocate();
  itk::ImageRegionConstIterator<LabelImageType> in(truth, truth->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<FloatImageType> inf(infiltration, infiltration->GetLargestPossibleRegion());
  itk::ImageRegionIterator<LabelImageType>      out(regions, regions->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++inf, ++out)
  {
    const unsigned char label = in.Get();
    unsigned char       region = RegionNone;
    // The tumour labels are tested before the infiltration, so a strongly infiltrated core voxel
    // stays core. Labels that match no case, such as 0 or 7, remain RegionNone.
    if (label == 5 || label == 6)
    {
      region = RegionCore;
    }
    else if (label == 8)
    {
      region = RegionEnhancing;
    }
    else if (label >= 1 && label <= 4 && maximum > 0.0f && inf.Get() >= edema)
    {
      // Without the test for a positive maximum, an empty map would have a threshold of 0, and
      // every voxel with labels 1 to 4 and a value of 0 would become edema.
      region = RegionEdema;
    }
    out.Set(region);
  }
  return regions;
}

} // namespace vexa
