/*
 * Reads one dataset directory and prints figures measured from it, or with --planes the tissue
 * volumes of each plane across one axis. Declare states the arguments, main hands Measure to Run,
 * and Measure settles the axis first because that choice decides which report goes to standard
 * output. PNG slices are an extra that --preview adds to either report.
 */
#include "phantom/CommandLine.h"
#include "phantom/PhantomFigures.h"
#include "phantom/PhantomPreview.h"

#include <iostream>
#include <stdexcept>

namespace
{

vexa::CommandLine
Declare()
{
  vexa::CommandLine cmd("kelvane-phantom-figures", "measure how closely a healthy-brain dataset resembles a real scan");
  cmd.AddArgument("dataset", "Directory of the dataset (as kelvane-phantom writes it).");
  cmd.AddDescription(
    "Prints, one per line: the T1, T2 and FLAIR contrast ratios of pure tissue in the composites the simulator "
    "builds, the overlap of the white and grey T1 histograms, the largest plane-to-plane change of a tissue "
    "volume over the median change along each axis, an estimate of the cortical thickness, the share of open "
    "sulci, the FA of white matter, the share of dura in the midline plane and of falx voxels that also hold "
    "grey matter, and the tissue volumes.");
  cmd.AddOption("preview", "directory", "Also write PNG slices of the composites and the colour FA there.");
  cmd.AddOption("planes",
                "sagittal|coronal|axial",
                "Print instead the white, grey and fluid volume of every plane across that axis, with each "
                "volume's change to the next plane over its median change: where a seam lies and which tissue "
                "makes it.");
  return cmd;
}

int
Measure(const vexa::CommandLine & cmd)
{
  // -1 stands for no --planes option and selects the whole-dataset figures below; 0, 1 and 2
  // follow the order of names.
  int axis = -1;
  if (cmd.Has("planes"))
  {
    const std::string names[3] = { "sagittal", "coronal", "axial" };
    for (int a = 0; a < 3; ++a)
    {
      // A name that matches nothing leaves axis at -1: "coronal" gives 1, while a misspelt name is
      // rejected below before the dataset is read.
      axis = cmd.GetValue("planes") == names[a] ? a : axis;
    }
    if (axis < 0)
    {
      throw std::invalid_argument("--planes must be sagittal, coronal or axial, not \"" + cmd.GetValue("planes") +
                                  "\"");
    }
  }
  const vexa::PhantomDataset data = vexa::ReadPhantomDataset(cmd.GetArgument(0));
  std::cout << (axis < 0 ? vexa::FormatPhantomFigures(vexa::MeasurePhantom(data))
                         : vexa::FormatPlaneVolumes(data, axis));
  // The text has already gone to standard output here, so a failing preview does not cost the
  // figures.
  if (cmd.Has("preview"))
  {
    vexa::WritePhantomPreview(data, cmd.GetValue("preview"));
  }
  return 0;
}

} // namespace

int
main(int argc, char ** argv)
{
  return Declare().Run(argc, argv, Measure);
}
