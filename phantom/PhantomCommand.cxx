/*
 * Turns a command line into a synthetic head dataset on disk, with preview images on request. main
 * arms the interrupt cleanup, then hands argv to the command line that Declare builds; its Run
 * parses the arguments and calls Generate with the result. Generate moves the options into a
 * PhantomGenerator, writes the dataset and, if asked, reads it back to draw the previews. Errors
 * leave Generate as exceptions, which Run turns into one line on the error stream and exit status
 * 1.
 */
#include "common/AtomicFile.h"
#include "phantom/CommandLine.h"
#include "phantom/PhantomGenerator.h"
#include "phantom/PhantomPreview.h"

#include <iostream>
#include <stdexcept>

namespace
{

vexa::CommandLine
Declare()
{
  vexa::CommandLine cmd("kelvane-phantom", "write a synthetic healthy-brain dataset for kelvane");
  cmd.AddArgument("dataset",
                  "Directory to write the dataset into; created, with its parents, when missing. Files of "
                  "an earlier dataset in it are replaced.");
  cmd.AddDescription(
    "Generates an adult head from code: two folded hemispheres with cortex, white matter and mostly closed sulci "
    "(the central, Sylvian, superior temporal, intraparietal, cingulate, parieto-occipital and calcarine sulci in "
    "their places, the other folds varying with the seed), a narrow midline fissure holding a slightly bent falx, "
    "lateral ventricles with their horns, body and atrium, third and fourth ventricles, deep grey nuclei of adult "
    "size, a cerebellum with folia around its white matter and the "
    "brainstem, the CSF layer and dura around the brain, and vessels with the dural sinuses. The dataset holds "
    "mesh.vtk, labels.mha, the probability maps p_white, p_gray, p_csf, p_dura and p_vessel (0 to 255), the "
    "stacked diffusion tensors dti.mha, the textures in textures/, a default tumour seed seed.mha (10 mm radius, "
    "in left frontal white matter) and a parameter file params.xml, written last, that runs kelvane on it.");
  cmd.AddDescription("The same preset and seed always give the same files, for any number of threads.");
  std::string presets;
  for (const vexa::PhantomPreset & p : vexa::GetPhantomPresets())
  {
    // The separator goes before each preset but the first, so presets a and b read "a (...); b
    // (...)", and the help follows the preset table by itself.
    presets += (presets.empty() ? "" : "; ") + p.name + " (" + p.description + ")";
  }
  cmd.AddOption("preset",
                "name",
                "Grid of the dataset: " + presets +
                  ". All presets hold the same anatomy in "
                  "millimetres. Default: standard.");
  cmd.AddOption("seed",
                "N",
                "Varies the anatomy a little (size and shape of the brain, folding, ventricle size, "
                "cortical thickness, vessels, textures). Default: 1.");
  cmd.AddOption("output",
                "directory",
                "Simulation output directory named in params.xml. Default: the dataset "
                "directory followed by \"-output\".");
  cmd.AddOption("name",
                "text",
                "Dataset name in params.xml, which prefixes every output file of the simulation. "
                "Default: \"phantom-\" followed by the preset name.");
  cmd.AddOption("preview",
                "directory",
                "Also write PNG images of the axial, coronal and sagittal mid slices of the T1, T2 and FLAIR "
                "composites (as the simulator builds them from the textures, with the background) and of the "
                "colour-coded FA into this directory.");
  cmd.AddOption("threads", "N", "Number of threads; 0 uses every core. Default: 0.");
  // The empty value name makes this a flag, so Generate asks only Has about it.
  cmd.AddOption("quiet", "", "Print nothing but errors.");
  return cmd;
}

// Writes the dataset the command line asks for.
int
Generate(const vexa::CommandLine & cmd)
{
  vexa::PhantomGenerator generator;
  // The options are read and checked before generator.Generate is called, so a value rejected here
  // leaves an earlier dataset untouched. The fallbacks "standard", "1" and "0" repeat defaults
  // stated in the help texts of Declare and must change together with them.
  generator.SetPreset(vexa::FindPhantomPreset(cmd.GetValue("preset", "standard")));
  generator.SetSeed(vexa::CommandLine::ParseUnsigned("seed", cmd.GetValue("seed", "1")));
  generator.SetNumberOfThreads(vexa::CommandLine::ParseUnsigned("threads", cmd.GetValue("threads", "0")));
  const std::string name = cmd.GetValue("name", "");
  // An absent --name also gives an empty string, which is let through to stand for the default;
  // Has tells it from an explicit "--name=", which is rejected. A "/" would turn the prefix of the
  // output files into a path.
  if (cmd.Has("name") && (name.empty() || name.find('/') != std::string::npos))
  {
    throw std::invalid_argument("option --name: \"" + name + "\" must be non-empty and contain no \"/\"");
  }
  generator.SetDatasetName(name);
  if (cmd.Has("output") && cmd.GetValue("output").empty())
  {
    throw std::invalid_argument("option --output: the directory must not be empty");
  }
  generator.SetRunOutputDirectory(cmd.GetValue("output", ""));
  if (cmd.Has("preview") && cmd.GetValue("preview").empty())
  {
    throw std::invalid_argument("option --preview: the directory must not be empty");
  }
  if (!cmd.Has("quiet"))
  {
    // With --quiet no callback is set at all, so these progress lines are not printed.
    generator.SetProgress([](const std::string & line) { std::cout << "kelvane-phantom: " << line << std::endl; });
  }
  generator.Generate(cmd.GetArgument(0));
  if (cmd.Has("preview"))
  {
    // The previews are drawn from the files just written, not from the generator's memory, so this
    // must follow Generate.
    vexa::WritePhantomPreview(vexa::ReadPhantomDataset(cmd.GetArgument(0)), cmd.GetValue("preview"));
  }
  return 0;
}

} // namespace

int
main(int argc, char ** argv)
{
  // An interrupted tool removes its unfinished files.
  vexa::InstallInterruptCleanup();
  return Declare().Run(argc, argv, Generate);
}
