/*
 * Converts the volumes of one run to NIfTI and arranges them in one of three directory layouts.
 * ExportRun settles the case ID and picks the layout function, which checks the sources, lists the
 * conversions and has Convert write them into a ScratchCase on up to four threads. The finished
 * files then reach their destination by renaming: a whole directory for nifti and brats, single
 * files for nnunet, whose dataset is shared by many cases. Errors travel as exceptions, and the
 * scratch directory is removed as they pass.
 */
#include "tools/export/RunExport.h"

#include "common/ImageIO.h"
#include "common/ParallelFor.h"
#include "report/RunDirectory.h"
#include "report/TextFile.h"

#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>
#include <itkImageRegionIterator.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vexa
{

namespace fs = std::filesystem;

namespace
{

// CountCases looks for this same ending and dataset.json states it, so files, count and
// description stay in agreement.
const std::string NiftiEnding = ".nii.gz";

// The BraTS modality suffixes and the nnU-Net channel order, both T1, T1Gad,
// T2, FLAIR.
const std::vector<std::pair<std::string, std::string>> Modalities = {
  { "_T1.mha", "t1n" },
  { "_T1Gad.mha", "t1c" },
  { "_T2.mha", "t2w" },
  { "_FLAIR.mha", "t2f" },
};

std::vector<std::string>
ModalitySuffixes()
{
  std::vector<std::string> suffixes;
  for (const auto & m : Modalities)
  {
    suffixes.push_back(m.first);
  }
  return suffixes;
}

// Names become parts of paths and, for a dataset, text in dataset.json. The permitted characters
// leave out '/' and '"', so a name stays one path component and needs no escaping in JSON. Barring
// a leading '.' also rules out "..".
void
CheckName(const std::string & what, const std::string & name)
{
  bool fine = !name.empty() && name[0] != '.' && name[0] != '-';
  for (char c : name)
  {
    const bool allowed =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    fine = fine && allowed;
  }
  if (!fine)
  {
    throw std::runtime_error("invalid " + what + " \"" + name +
                             "\": use letters, digits, '_', '-' and '.', not at the start '.' or '-'");
  }
}

void
MakeDirectories(const std::string & path)
{
  std::error_code ec;
  fs::create_directories(path, ec);
  // create_directories returns false for a directory that exists already, so success is judged by
  // the error code and by what is at the path.
  if (ec || !fs::is_directory(path))
  {
    throw std::runtime_error("cannot create the directory " + path + (ec ? ": " + ec.message() : std::string()));
  }
}

// A directory inside the target that holds a case while it is written; it
// goes with whatever is left in it unless Keep() was called.
class ScratchCase
{
public:
  // Lying inside the parent keeps the later renames on one file system, where they need no
  // copying. The process number separates exports of the same case that run at once; a leftover
  // under the same name is cleared first.
  ScratchCase(const std::string & parent, const std::string & caseId)
    : m_Path(parent + "/.kelvane-export-" + caseId + "-" + std::to_string(::getpid()))
  {
    std::error_code ec;
    fs::remove_all(m_Path, ec);
    if (!fs::create_directory(m_Path, ec) || ec)
    {
      throw std::runtime_error("cannot write into " + parent + (ec ? ": " + ec.message() : std::string()));
    }
  }
  // The error-code overload keeps the destructor from throwing while another exception is
  // unwinding. Once ReplaceDirectory has moved the directory away, there is nothing at the path to
  // remove.
  ~ScratchCase()
  {
    std::error_code ignored;
    fs::remove_all(m_Path, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  ScratchCase(const ScratchCase &) = delete;
  ScratchCase &
  operator=(const ScratchCase &) = delete;

  std::string
  operator/(const std::string & name) const
  {
    return m_Path + "/" + name;
  }
  const std::string &
  Path() const
  {
    return m_Path;
  }

private:
  std::string m_Path;
};

void
Rename(const std::string & from, const std::string & to)
{
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec)
  {
    throw std::runtime_error("cannot move " + from + " to " + to + ": " + ec.message());
  }
}

// Replaces the directory at target by the complete one at source: the old
// case steps aside first and goes only once the new one is in place.
void
ReplaceDirectory(const std::string & source, const std::string & target)
{
  std::error_code ec;
  if (!fs::exists(target, ec))
  {
    Rename(source, target);
    return;
  }
  // The old case waits beside the scratch directory, not in it, since the scratch directory itself
  // is about to be moved. A directory cannot be renamed onto one that has contents, so the target
  // name must be freed first.
  const std::string old = source + ".old";
  Rename(target, old);
  try
  {
    Rename(source, target);
  }
  catch (...)
  {
    // Tries to put the old case back. A failure here goes into ec, so that the caller sees the
    // first error.
    fs::rename(old, target, ec);
    throw;
  }
  // The new case is in place by now, so trouble in deleting the old one does not fail the export.
  fs::remove_all(old, ec);
}

// One file of a case: a run's volume, or the region truth when source is
// empty.
struct Conversion
{
  std::string source;
  std::string destination;
};

// The conversions are independent files and mostly compression, so they run
// side by side; a few threads keep the memory of the volumes in hand.
void
Convert(const RunDirectory & run, const std::vector<Conversion> & conversions, bool asFloat)
{
  constexpr unsigned int MaximumThreads = 4;
  // ResolveThreadCount(0) leaves the number to the shared default, capped here at four.
  const unsigned int     threads = std::min(ResolveThreadCount(0), MaximumThreads);
  // Dealt out in turn: the large fields lie side by side in name order.
  ParallelFor(threads,
              0,
              threads,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                // The parallel range counts slots, not files. With 4 slots and 9 conversions, slot
                // 0 writes files 0, 4 and 8 and slot 1 writes 1 and 5; slots beyond the number of
                // files do nothing.
                for (std::size_t t = begin; t < end; ++t)
                {
                  for (std::size_t i = t; i < conversions.size(); i += threads)
                  {
                    const Conversion & c = conversions[i];
                    if (c.source.empty())
                    {
                      WriteImage(c.destination, ReadRegionTruth(run).GetPointer());
                    }
                    else
                    {
                      WriteNifti(c.source, c.destination, asFloat);
                    }
                  }
                }
              });
}

std::string
ExportNifti(const RunDirectory & run, const ExportRequest & request, const std::string & caseId)
{
  // Checked before any directory is made, so that a run without the needed volumes leaves the
  // target untouched.
  run.Require(RunDirectory::StandardVolumes());
  MakeDirectories(request.target);
  ScratchCase             scratch(request.target, caseId);
  std::vector<Conversion> conversions;
  for (const std::string & suffix : run.ListVolumes())
  {
    // Cuts the four characters of ".mha": run "A" with "_T1.mha" becomes "A_T1.nii.gz". Files keep
    // the run's name here; the case ID names just the directory.
    const std::string stem = run.GetName() + suffix.substr(0, suffix.size() - 4);
    conversions.push_back({ run.File(suffix), scratch / (stem + NiftiEnding) });
  }
  Convert(run, conversions, request.asFloat);
  const std::string destination = request.target + "/" + caseId;
  ReplaceDirectory(scratch.Path(), destination);
  return destination;
}

// Unlike ExportNifti, this takes a fixed set of four modalities and names the files after the case
// ID. The segmentation is entered with an empty source, which makes Convert build it from the
// region truth.
std::string
ExportBraTS(const RunDirectory & run, const ExportRequest & request, const std::string & caseId)
{
  run.Require(ModalitySuffixes());
  run.Require(RegionTruthSources(run));
  MakeDirectories(request.target);
  ScratchCase             scratch(request.target, caseId);
  std::vector<Conversion> conversions;
  for (const auto & m : Modalities)
  {
    conversions.push_back({ run.File(m.first), scratch / (caseId + "-" + m.second + NiftiEnding) });
  }
  conversions.push_back({ std::string(), scratch / (caseId + "-seg" + NiftiEnding) });
  Convert(run, conversions, request.asFloat);
  const std::string destination = request.target + "/" + caseId;
  ReplaceDirectory(scratch.Path(), destination);
  return destination;
}

// Counts the label files on disk, so cases from earlier exports are included. Hidden files and a
// bare ".nii.gz" are skipped; a directory that cannot be opened gives 0.
unsigned int
CountCases(const std::string & labels)
{
  unsigned int    n = 0;
  std::error_code ec;
  for (const auto & entry : fs::directory_iterator(labels, ec))
  {
    const std::string file = entry.path().filename().string();
    if (entry.is_regular_file() && file.size() > NiftiEnding.size() && file[0] != '.' &&
        file.compare(file.size() - NiftiEnding.size(), NiftiEnding.size(), NiftiEnding) == 0)
    {
      ++n;
    }
  }
  return n;
}

std::string
ExportNnUNet(const RunDirectory & run, const ExportRequest & request, const std::string & caseId)
{
  // Rejects the default 0 as well as large numbers. The limit of 999 also keeps the number at the
  // three digits that the directory name and the id buffer are laid out for.
  if (request.datasetId < 1 || request.datasetId > 999)
  {
    throw std::runtime_error("the nnunet layout needs --dataset-id between 1 and 999");
  }
  CheckName("dataset name", request.datasetName);
  run.Require(ModalitySuffixes());
  run.Require(RegionTruthSources(run));

  char id[8];
  // Pads with zeros: 7 gives "007" and thus Dataset007_NAME.
  std::snprintf(id, sizeof(id), "%03u", request.datasetId);
  const std::string dataset = request.target + "/Dataset" + id + "_" + request.datasetName;
  const std::string images = dataset + "/imagesTr";
  const std::string labels = dataset + "/labelsTr";
  MakeDirectories(images);
  MakeDirectories(labels);

  // The scratch directory lies in the dataset, beside imagesTr and labelsTr, because the files are
  // moved into both.
  ScratchCase                                      scratch(dataset, caseId);
  std::vector<Conversion>                          conversions;
  std::vector<std::pair<std::string, std::string>> moves;
  for (std::size_t channel = 0; channel < Modalities.size(); ++channel)
  {
    // The channel number is the position in Modalities, so T2 at position 2 gives
    // <case>_0002.nii.gz. Reordering that table would contradict the channel names in
    // NnUNetDatasetJson.
    const std::string file = caseId + "_000" + std::to_string(channel) + NiftiEnding;
    conversions.push_back({ run.File(Modalities[channel].first), scratch / file });
    moves.emplace_back(scratch / file, images + "/" + file);
  }
  const std::string label = caseId + NiftiEnding;
  conversions.push_back({ std::string(), scratch / label });
  Convert(run, conversions, request.asFloat);
  // The label goes last: a case counts as present once its label is there,
  // and every file it needs is in place by then.
  moves.emplace_back(scratch / label, labels + "/" + label);
  for (const auto & move : moves)
  {
    // An existing file of the same name is replaced, so exporting a case again does not add a
    // second one.
    Rename(move.first, move.second);
  }
  // Comes after the moves, so that the count includes the new label. Replacing a case leaves the
  // count unchanged.
  WriteTextFileAtomically(dataset + "/dataset.json", NnUNetDatasetJson(request.datasetName, CountCases(labels)));
  return dataset;
}

template<typename TImage>
void
NegateLeftAndPosterior(TImage * field)
{
  // LPS displacements to RAS: the first two components change sign.
  for (itk::ImageRegionIterator<TImage> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    // The field is changed in place: (2, -3, 5) becomes (-2, 3, 5).
    typename TImage::PixelType v = it.Get();
    v[0] = -v[0];
    v[1] = -v[1];
    it.Set(v);
  }
}

} // namespace

// Reads the header alone first and chooses the reader from its component count and type, so that
// the voxels are loaded once, in a suitable type.
void
WriteNifti(const std::string & source, const std::string & destination, bool asFloat)
{
  // The factory returns null when none of its readers accepts the file, which includes a missing
  // one.
  itk::ImageIOBase::Pointer io = itk::ImageIOFactory::CreateImageIO(source.c_str(), itk::IOFileModeEnum::ReadMode);
  if (io.IsNull())
  {
    throw std::runtime_error("cannot read " + source);
  }
  io->SetFileName(source);
  io->ReadImageInformation();
  if (io->GetNumberOfDimensions() != 3)
  {
    throw std::runtime_error(source + " is not a 3-D volume");
  }
  // Tested before the component type, so a field takes this path whatever its number type, and
  // asFloat has no effect on it.
  if (io->GetNumberOfComponents() == 3)
  {
    DisplacementFieldType::Pointer field = ReadDisplacementField(source);
    NegateLeftAndPosterior(field.GetPointer());
    WriteImage(destination, field.GetPointer());
  }
  else if (io->GetNumberOfComponents() != 1)
  {
    throw std::runtime_error(source + " has " + std::to_string(io->GetNumberOfComponents()) +
                             " components; only scalar volumes and displacement fields are exported");
  }
  else if (io->GetComponentType() == itk::IOComponentEnum::UCHAR)
  {
    // Labels stay 8-bit even when asFloat is set, since this branch comes before the one that
    // looks at it.
    WriteImage(destination, ReadLabelImage(source).GetPointer());
  }
  else if (io->GetComponentType() == itk::IOComponentEnum::USHORT && !asFloat)
  {
    WriteImage(destination, ReadUShortImage(source).GetPointer());
  }
  else
  {
    // Takes 16-bit intensities when asFloat is set, and scalar volumes of any type not handled
    // above.
    WriteImage(destination, ReadFloatImage(source).GetPointer());
  }
}

// The name is inserted without escaping, which relies on the CheckName call in ExportNnUNet. The
// label numbers must match the values ReadRegionTruth produces.
std::string
NnUNetDatasetJson(const std::string & name, unsigned int numTraining)
{
  std::ostringstream json;
  json << "{\n"
       << "  \"name\": \"" << name << "\",\n"
       << "  \"channel_names\": {\n"
       << "    \"0\": \"T1\",\n"
       << "    \"1\": \"T1Gad\",\n"
       << "    \"2\": \"T2\",\n"
       << "    \"3\": \"FLAIR\"\n"
       << "  },\n"
       << "  \"labels\": {\n"
       << "    \"background\": 0,\n"
       << "    \"core\": 1,\n"
       << "    \"edema\": 2,\n"
       << "    \"enhancing\": 3\n"
       << "  },\n"
       << "  \"numTraining\": " << numTraining << ",\n"
       << "  \"file_ending\": \"" << NiftiEnding << "\"\n"
       << "}\n";
  return json.str();
}

std::string
ExportRun(const ExportRequest & request)
{
  const RunDirectory run(request.runDirectory, request.runName);
  const std::string  caseId = request.caseId.empty() ? run.GetName() : request.caseId;
  // Also covers an ID taken from the run's own name, which may hold characters that are not
  // permitted here.
  CheckName("case ID", caseId);
  // With an empty target, the paths built as target + "/" + name would start at the file system's
  // root.
  if (request.target.empty())
  {
    throw std::runtime_error("no target directory given");
  }
  if (request.layout == "nifti")
  {
    return ExportNifti(run, request, caseId);
  }
  if (request.layout == "brats")
  {
    return ExportBraTS(run, request, caseId);
  }
  if (request.layout == "nnunet")
  {
    return ExportNnUNet(run, request, caseId);
  }
  throw std::runtime_error("unknown layout \"" + request.layout + "\": use nifti, brats or nnunet");
}

} // namespace vexa
