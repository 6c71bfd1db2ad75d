// kelvane-export: a finished run's volumes as NIfTI, alone or in the BraTS
// and nnU-Net layouts.

#include "phantom/CommandLine.h"
#include "tools/export/RunExport.h"

#include <iostream>

namespace
{

// The option names here are the keys that Export looks up, so a name has to be changed in both
// places.
vexa::CommandLine
Declare()
{
  vexa::CommandLine cmd("kelvane-export", "write a kelvane run as NIfTI volumes in a chosen layout");
  cmd.AddArgument("run", "The output directory of one finished kelvane run.");
  cmd.AddDescription(
    "nifti: every volume of the run as <DIR>/<case>/<name>_<suffix>.nii.gz. brats: <DIR>/<case>/<case>-t1n, -t1c, "
    "-t2w, -t2f (T1, T1Gad, T2, FLAIR) and -seg .nii.gz. nnunet: <DIR>/DatasetNNN_NAME/imagesTr/<case>_0000 to "
    "_0003 (T1, T1Gad, T2, FLAIR), labelsTr/<case>.nii.gz and dataset.json, appended to what is there.");
  cmd.AddDescription("The segmentation holds 1 core, 2 edema, 3 enhancing: the run's _regions.mha when it has one, "
                     "otherwise derived from _discrete_enh_truth.mha (tumour and early infiltration: core; "
                     "enhancing tumour: enhancing; tissue where _infil.mha reaches a tenth of its maximum: edema).");
  cmd.AddDescription("Geometry is written in RAS into sform and qform; displacement fields become 5-D vector NIfTI "
                     "with RAS components. A case is assembled beside its destination and moved there when "
                     "complete; an existing case of the same ID is replaced.");
  cmd.AddOption("layout", "nifti|brats|nnunet", "The layout to write. Required.");
  cmd.AddOption("to", "DIR", "The directory to write into; created when missing. Required.");
  cmd.AddOption("case", "ID", "The case ID. Default: the run's dataset name.");
  cmd.AddOption("dataset-id", "N", "nnunet: the dataset number, 1 to 999. Required for nnunet.");
  cmd.AddOption("dataset-name", "NAME", "nnunet: the dataset name. Required for nnunet.");
  cmd.AddOption("run-name", "NAME", "The dataset name of the run to take, when the directory holds several runs.");
  // The option has no value name because it is a switch: Export tests only whether it is present.
  cmd.AddOption("float", "", "Write the intensity volumes as 32-bit float instead of unsigned 16-bit.");
  return cmd;
}

// Copies the parsed options into an ExportRequest and leaves the checks that depend on the layout
// to ExportRun. Optional texts fall back to empty, which ExportRun replaces by the run's name for
// the case ID and ExportNnUNet rejects for the dataset name.
int
Export(const vexa::CommandLine & cmd)
{
  vexa::ExportRequest request;
  request.runDirectory = cmd.GetArgument(0);
  request.runName = cmd.GetValue("run-name", "");
  request.layout = cmd.GetValue("layout");
  request.target = cmd.GetValue("to");
  request.caseId = cmd.GetValue("case", "");
  // Without the option datasetId stays 0. That is outside the range the nnunet layout accepts,
  // while the other two layouts do not read it.
  if (cmd.Has("dataset-id"))
  {
    request.datasetId = vexa::CommandLine::ParseUnsigned("dataset-id", cmd.GetValue("dataset-id"));
  }
  request.datasetName = cmd.GetValue("dataset-name", "");
  // Affects 16-bit intensities; 8-bit label volumes and the segmentation keep their type.
  request.asFloat = cmd.Has("float");
  // The path is printed after ExportRun has returned, so an export that throws reports no written
  // directory.
  const std::string written = vexa::ExportRun(request);
  std::cout << cmd.GetName() << ": wrote " << written << std::endl;
  return 0;
}

} // namespace

int
main(int argc, char ** argv)
{
  // Export is passed as the callback that receives the parsed command line.
  return Declare().Run(argc, argv, Export);
}
