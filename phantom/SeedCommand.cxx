/*
 * Command-line tool that writes a seed image on the grid of a label image. Declare describes the
 * arguments and options, and Run receives WriteSeed as the action to carry out. WriteSeed parses
 * the options into a SeedImageBuilder before it reads the labels, so a malformed option is
 * reported without waiting for the image. The builder then makes the seed, which is written under
 * a temporary name and renamed.
 */
#include "common/AtomicFile.h"
#include "common/ImageIO.h"
#include "phantom/CommandLine.h"
#include "phantom/PhantomIO.h"
#include "phantom/SeedImageBuilder.h"

#include <itkMacro.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace
{

vexa::CommandLine
Declare()
{
  // The order of the two AddArgument calls fixes the indices that WriteSeed passes to GetArgument:
  // 0 for the dataset, 1 for the seed.
  vexa::CommandLine cmd("kelvane-seed", "write a tumour seed image on a dataset's grid");
  cmd.AddArgument("dataset", "A dataset directory, whose labels.mha gives the grid and the brain, or a label image.");
  cmd.AddArgument("seed", "The seed image to write, e.g. seed.mha; replaced only once it is complete.");
  cmd.AddDescription("The seed is 1 in every voxel whose centre lies inside a sphere or an ellipsoid "
                     "given in physical millimetres (the coordinates of the images and of mesh.vtk), 0 elsewhere. "
                     "A seed entirely outside the brain (the voxels with a non-zero label) is refused, since the "
                     "simulation would clean it away.");
  cmd.AddOption("centre", "x,y,z", "Centre of the seed in millimetres. Required.");
  // The defaults named in these help texts are repeated by hand in WriteSeed, so a change must be
  // made in both places.
  cmd.AddOption("radius",
                "r|rx,ry,rz",
                "Radius of a sphere, or the semi-axes of an ellipsoid along x, y and z, in "
                "millimetres. Default: 10.");
  cmd.AddOption("orientation",
                "ax,ay,az",
                "Turns the ellipsoid: rotations in degrees about the x, then the y, then the z axis. "
                "Default: 0,0,0 (semi-axes along x, y and z).");
  cmd.AddOption("irregularity",
                "mm",
                "Pushes the surface in and out along each ray from the centre by up to this many "
                "millimetres, following smooth noise over the directions. Default: 0 (a smooth ellipsoid).");
  cmd.AddOption(
    "irregularity-seed", "N", "Selects the noise of --irregularity; the same number gives the same shape. Default: 1.");
  return cmd;
}

// Writes the seed the command line asks for.
int
WriteSeed(const vexa::CommandLine & cmd)
{
  const std::vector<double> centre = vexa::CommandLine::ParseTriple("centre", cmd.GetValue("centre"), false);
  // Only the radius passes true, being the one option whose help admits a single number, as in the
  // default "10". All three elements are read below either way.
  const std::vector<double> radii = vexa::CommandLine::ParseTriple("radius", cmd.GetValue("radius", "10"), true);
  std::string               labelsFile = cmd.GetArgument(0);
  // A path that does not exist is not a directory either, so it passes through unchanged and is
  // refused by the existence check below.
  if (std::filesystem::is_directory(labelsFile))
  {
    labelsFile += "/labels.mha";
  }
  const std::string seedFile = cmd.GetArgument(1);

  vexa::SeedImageBuilder builder;
  builder.SetCentre(centre[0], centre[1], centre[2]);
  builder.SetRadii(radii[0], radii[1], radii[2]);
  // Without the option the builder keeps its own initial orientation.
  if (cmd.Has("orientation"))
  {
    const std::vector<double> angles =
      vexa::CommandLine::ParseTriple("orientation", cmd.GetValue("orientation"), false);
    builder.SetOrientation(angles[0], angles[1], angles[2]);
  }
  // Either option alone is enough, and the other takes its default: --irregularity-seed 7 by
  // itself sets an irregularity of 0 with noise 7.
  if (cmd.Has("irregularity") || cmd.Has("irregularity-seed"))
  {
    builder.SetIrregularity(
      vexa::CommandLine::ParseNumber("irregularity", cmd.GetValue("irregularity", "0")),
      vexa::CommandLine::ParseUnsigned("irregularity-seed", cmd.GetValue("irregularity-seed", "1")));
  }
  // Checked before the reader runs, so that a mistyped path gets a short, plain message.
  if (!std::filesystem::exists(labelsFile))
  {
    throw std::runtime_error("cannot read " + labelsFile + ": no such file or directory");
  }
  vexa::LabelImageType::Pointer labels;
  try
  {
    labels = vexa::ReadLabelImage(labelsFile);
  }
  catch (const itk::ExceptionObject & e)
  {
    // Rethrown as a runtime_error that names the file, with ITK's description folded by OneLine.
    throw std::runtime_error("cannot read " + labelsFile + ": " + vexa::OneLine(e.GetDescription()));
  }
  vexa::LabelImageType::Pointer seed;
  try
  {
    seed = builder.Build(labels);
  }
  catch (const std::runtime_error & e)
  {
    // The builder is given an image and not a path, so the file name is added to its message here.
    throw std::runtime_error(labelsFile + ": " + e.what());
  }
  vexa::WritePhantomImage(seedFile, seed.GetPointer());
  // The counts belong to the Build above. A failed write raises, so this line appears only once
  // the seed is in place.
  std::cout << cmd.GetName() << ": wrote " << seedFile << ": " << builder.GetNumberOfVoxels() << " voxels, "
            << builder.GetNumberOfBrainVoxels() << " of them inside the brain" << std::endl;
  return 0;
}

} // namespace

// The cleanup is installed before Run, and so before any temporary file can exist.
int
main(int argc, char ** argv)
{
  // An interrupted tool removes its unfinished files.
  vexa::InstallInterruptCleanup();
  return Declare().Run(argc, argv, WriteSeed);
}
