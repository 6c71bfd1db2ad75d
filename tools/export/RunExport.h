#ifndef vexa_RunExport_h
#define vexa_RunExport_h

#include <string>

namespace vexa
{

// What kelvane-export is asked to do.
struct ExportRequest
{
  std::string  runDirectory;
  std::string  runName; // empty: the directory's only run
  std::string  layout;  // "nifti", "brats" or "nnunet"
  std::string  target;
  std::string  caseId; // empty: the run's dataset name
  unsigned int datasetId = 0;
  std::string  datasetName;
  bool         asFloat = false; // intensity volumes as 32-bit float
};

// Exports one run into the target and returns the directory that received
// it (the case's for nifti and brats, the dataset's for nnunet). A case is
// assembled in a scratch directory inside the target and moved into place
// only when complete; an existing case of the same ID is replaced. Failures
// raise std::runtime_error or itk::ExceptionObject and leave the target as
// it was.
std::string
ExportRun(const ExportRequest & request);

// One MetaImage volume as NIfTI. The geometry goes into sform and qform in
// RAS; 3-vector volumes are displacement fields, written as 5-D vector NIfTI
// with their components turned into RAS. Unsigned 16-bit intensities become
// float when asFloat is set.
void
WriteNifti(const std::string & source, const std::string & destination, bool asFloat);

// The dataset description that nnU-Net reads, for numTraining cases.
std::string
NnUNetDatasetJson(const std::string & name, unsigned int numTraining);

} // namespace vexa

#endif
