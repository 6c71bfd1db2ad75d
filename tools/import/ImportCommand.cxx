/*
 * Command-line front end of the dataset import. main builds the declaration of arguments and
 * options and hands it to Run together with Import, which receives the command, copies its options
 * into an ImportInputs and drives one DatasetImporter. Faults in the options themselves are raised
 * here as std::invalid_argument before the importer starts; what the input files contain is left
 * to the importer. The two functions share nothing but the option names, written as plain strings
 * in both, so a renamed option must change in both places.
 */
#include "phantom/CommandLine.h"
#include "tools/import/DatasetImporter.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace
{

// The defaults quoted in the help are only text. The values that apply are the fallbacks in Import
// and the initialisers of ImportInputs, so a changed default has to be edited here as well.
vexa::CommandLine
Declare()
{
  vexa::CommandLine cmd("kelvane-import", "turn a subject's scans into a healthy-brain dataset for kelvane");
  cmd.AddArgument("dataset",
                  "Directory to write the dataset into; created, with its parents, when missing. Files of an "
                  "earlier dataset in it are replaced.");
  cmd.AddDescription(
    "Reads a T1-weighted image and, optionally, a brain mask, T2 and FLAIR images, tissue probability maps or "
    "labels and a diffusion tensor image (NIfTI, MetaImage or any format ITK reads), brings them onto the T1's "
    "grid (linear interpolation for intensities and probabilities, nearest neighbour for labels) and writes the "
    "dataset kelvane reads, in the T1's physical geometry: mesh.vtk, labels.mha, p_white, p_gray, p_csf, p_dura "
    "and p_vessel, dti.mha, the textures, a default seed seed.mha and, last, params.xml.");
  cmd.AddDescription(
    "Without tissue maps the T1 is segmented inside the mask: N4 bias correction, a three-class Gaussian "
    "mixture fitted by EM and a Potts smoothing step; grey matter a few mm beyond white matter near the "
    "brain's surface is taken as the fluid of the sulci. Without --dti the tensors are synthesised: white matter "
    "along the tract atlas or its own geometry, fluid isotropic free water. The falx is derived in the midline "
    "fissure above the corpus callosum, the vessels from the phantom's vessel model clipped to the brain, and "
    "the textures so that a run reproduces the scan away from the tumour. params.xml holds the main job's "
    "settings, with no bias field added and noise added only to the images made up here (T1Gad, and T2 or "
    "FLAIR when not given), since the scans carry their own.");
  cmd.AddOption("t1", "file", "The T1-weighted image (required); its grid is the dataset's.");
  cmd.AddOption("mask", "file", "Brain mask (non-zero inside).");
  // An empty value name marks a switch: Import asks only whether it is present, as with
  // no-atlas-alignment and quiet.
  cmd.AddOption("skull-stripped", "", "The T1 is brain-extracted: the brain is where it is above 0.");
  cmd.AddOption("t2", "file", "T2-weighted image of the subject; synthesised from the tissue classes when absent.");
  cmd.AddOption("flair", "file", "FLAIR image of the subject; synthesised when absent.");
  cmd.AddOption("tissue", "a,b,c", "Three tissue probability maps (0 to 1), in the order of --tissue-order.");
  cmd.AddOption("tissue-order",
                "list",
                "Tissues of the --tissue maps: a permutation of gm,wm,csf (csf,gm,wm for FSL FAST's pve_0..2, "
                "gm,wm,csf for SPM's c1..c3). Default: gm,wm,csf.");
  cmd.AddOption("labels", "file", "A tissue label image, instead of --tissue.");
  cmd.AddOption("label-map", "list", "The tissue of each label of --labels, as in 1=csf,2=gm,3=wm.");
  cmd.AddOption("dti", "file", "A six-component diffusion tensor image.");
  cmd.AddOption("dti-order",
                "order",
                "Element order of --dti: fsl (xx,xy,xz,yy,yz,zz) or mrtrix (xx,yy,zz,xy,xz,yz). Default: fsl.");
  cmd.AddOption("tract-atlas", "file", "White-matter tract labels that set the synthesised fibre directions.");
  cmd.AddOption("tract-directions",
                "table",
                "Direction of each tract label: \"jhu\" for the built-in table of the JHU white-matter labels, or "
                "a file of lines \"label x y z side\" (x left, y posterior, z superior; side L, R, M or B).");
  cmd.AddOption("no-atlas-alignment",
                "",
                "Take --tract-atlas as it lies in physical space; by default, since an atlas is drawn on another "
                "brain, it is first moved onto the subject's white matter: a rigid shift of up to 6 mm, then "
                "diffeomorphic demons on a 2 mm grid.");
  cmd.AddOption("seed", "N", "Varies the synthetic vessels and the mesh. Default: 1.");
  cmd.AddOption("mesh-spacing", "mm", "Spacing of the mesh nodes. Default: 4.5.");
  cmd.AddOption("output",
                "directory",
                "Simulation output directory named in params.xml. Default: the dataset directory followed by "
                "\"-output\".");
  cmd.AddOption("name",
                "text",
                "Dataset name in params.xml, which prefixes every output file of the simulation. Default: the "
                "dataset directory's name.");
  cmd.AddOption("threads", "N", "Number of threads; 0 uses every core. Default: 0.");
  cmd.AddOption("quiet", "", "Print nothing but errors.");
  return cmd;
}

// Every setter runs before importer.Import, which works from the stored settings. Exceptions are
// not caught here but pass to the caller, so 0 is returned only after a completed import.
int
Import(const vexa::CommandLine & cmd)
{
  vexa::ImportInputs inputs;
  if (!cmd.Has("t1"))
  {
    throw std::invalid_argument("option --t1 is required");
  }
  inputs.t1 = cmd.GetValue("t1");
  // An option left out becomes an empty string, the same state as an untouched ImportInputs field,
  // so the importer sees "not given" in one form.
  inputs.mask = cmd.GetValue("mask", "");
  inputs.skullStripped = cmd.Has("skull-stripped");
  inputs.t2 = cmd.GetValue("t2", "");
  inputs.flair = cmd.GetValue("flair", "");
  if (cmd.Has("tissue"))
  {
    // Splits at each comma, so a path can't contain one. "a,b,c" gives three items and "a,,c"
    // keeps an empty middle one, while "a,b," gives two, since getline finds nothing after the
    // last comma. Order matters: the nth file belongs to the nth name of tissueOrder.
    std::stringstream list(cmd.GetValue("tissue"));
    for (std::string item; std::getline(list, item, ',');)
    {
      inputs.tissue.push_back(item);
    }
  }
  // The fallback is the field's own initialiser, which keeps this default in ImportInputs alone.
  inputs.tissueOrder = cmd.GetValue("tissue-order", inputs.tissueOrder);
  inputs.labels = cmd.GetValue("labels", "");
  inputs.labelMap = cmd.GetValue("label-map", "");
  inputs.dti = cmd.GetValue("dti", "");
  inputs.dtiOrder = cmd.GetValue("dti-order", inputs.dtiOrder);
  inputs.tractAtlas = cmd.GetValue("tract-atlas", "");
  inputs.tractDirections = cmd.GetValue("tract-directions", "");
  inputs.alignTractAtlas = !cmd.Has("no-atlas-alignment");

  vexa::DatasetImporter importer;
  importer.SetInputs(inputs);
  // The default is passed as text so that it takes the same parsing path as a typed value.
  importer.SetSeed(vexa::CommandLine::ParseUnsigned("seed", cmd.GetValue("seed", "1")));
  importer.SetNumberOfThreads(vexa::CommandLine::ParseUnsigned("threads", cmd.GetValue("threads", "0")));
  const double spacing = vexa::CommandLine::ParseNumber("mesh-spacing", cmd.GetValue("mesh-spacing", "4.5"));
  // Both bounds are allowed: 1 and 50 pass, 0.5 does not. Written as a negated range because
  // comparisons with NaN are false, so a NaN is refused too, which "spacing < 1.0 || spacing >
  // 50.0" would let through.
  if (!(spacing >= 1.0 && spacing <= 50.0))
  {
    throw std::invalid_argument("option --mesh-spacing: must lie between 1 and 50 mm");
  }
  importer.SetMeshSpacing(spacing);
  const std::string name = cmd.GetValue("name", "");
  // Has separates an omitted name, which stays empty and stands for the default, from one given as
  // empty, which is an error. A "/" is refused because the name prefixes output files: "a/b" would
  // point into a subdirectory.
  if (cmd.Has("name") && (name.empty() || name.find('/') != std::string::npos))
  {
    throw std::invalid_argument("option --name: \"" + name + "\" must be non-empty and contain no \"/\"");
  }
  importer.SetDatasetName(name);
  // As with the name, an empty string passed on means the default directory, so an explicitly
  // empty one is stopped here.
  if (cmd.Has("output") && cmd.GetValue("output").empty())
  {
    throw std::invalid_argument("option --output: the directory must not be empty");
  }
  importer.SetRunOutputDirectory(cmd.GetValue("output", ""));
  if (!cmd.Has("quiet"))
  {
    // std::endl flushes after each line, so progress shows at once during long steps even when the
    // output is piped.
    importer.SetProgress([](const std::string & line) { std::cout << "kelvane-import: " << line << std::endl; });
  }
  importer.Import(cmd.GetArgument(0));
  return 0;
}

} // namespace

int
main(int argc, char ** argv)
{
  // The temporary command lives until Run returns, so the reference Import receives stays valid
  // throughout. Run's result becomes the exit status.
  return Declare().Run(argc, argv, Import);
}
