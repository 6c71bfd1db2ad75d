#include "phantom/DatasetFiles.h"

#include "dti/DTImageWriter.h"
#include "params/ParametersXML.h"
#include "params/ZuvazAzoulationParameters.h"
#include "phantom/PhantomIO.h"

#include <itkMacro.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace vexa
{

void
WriteDatasetTensors(const std::string & fileName, const TensorImageType * tensors)
{
  const std::string partial = PartialFileName(fileName);
  try
  {
    auto writer = DTImageWriter::New();
    writer->SetInput(tensors);
    writer->WriteFile(partial.c_str());
  }
  catch (const itk::ExceptionObject & e)
  {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + fileName + ": " + OneLine(e.GetDescription()));
  }
  CommitPartialFile(partial, fileName);
}

void
WriteDatasetParameters(const std::string &                                      root,
                       const std::string &                                      datasetName,
                       const std::string &                                      runOutputDirectory,
                       const std::string &                                      seedFile,
                       const std::function<void(ZuvazAzoulationParameters &)> & adjust)
{
  auto parameters = ZuvazAzoulationParameters::New();
  parameters->SetDatasetName(datasetName);
  parameters->SetInputDirectory(root);
  parameters->SetOutputDirectory(runOutputDirectory.empty() ? root + "-output" : AbsolutePath(runOutputDirectory));
  parameters->SetDeformationSeedFileName(seedFile);
  // Beyond the defaults, which leave the tumour class nearly empty (the early
  // snapshot follows the first of two steps): a faster-growing infiltration
  // over eight steps, so that the run shows a ring-enhancing tumour around its
  // early-infiltrated core.
  parameters->SetInfiltrationIterations(8);
  parameters->SetInfiltrationReactionCoefficient(1.0);
  // Solvers that solve their equations, and loads calibrated for them on the
  // standard preset (bench/MainJobFigures): about 6 mm of mass effect and
  // 8 mm with the body forces, the falx pushed 4 to 5 mm aside, infiltration
  // 12 to 20 mm beyond the rim and a little farther along the tracts (four
  // times the white-matter diffusion of the defaults' multiplier of 100).
  parameters->SetDeformationSolver("cg");
  parameters->SetInfiltrationSolver("cg");
  parameters->SetDeformationInitialPressure(0.75);
  parameters->SetInfiltrationBodyForceCoefficient(0.3);
  parameters->SetWhiteMatterTensorMultiplier(400.0);
  // Magnitude-image noise of a white-matter SNR of about 28 in every image
  // (white matter near 2570 in T1, 1220 in T1Gad, 760 in T2 and 1360 in
  // FLAIR where the noise is drawn): about 25 with the textures' grain, which
  // T1Gad shares with T1 and which this noise outweighs, so that the two
  // images' voxel-scale residuals correlate by less than 0.2.
  parameters->SetNoiseModel("rician");
  parameters->SetGadNoiseStddev(kMainJobNoiseStddev[0]);
  parameters->SetT1NoiseStddev(kMainJobNoiseStddev[1]);
  parameters->SetT2NoiseStddev(kMainJobNoiseStddev[2]);
  parameters->SetFLAIRNoiseStddev(kMainJobNoiseStddev[3]);
  // Edema where the infiltration shows in FLAIR: below about 0.3 the
  // infiltrated tissue barely differs from white matter.
  parameters->SetEdemaThreshold(0.3);
  if (adjust)
  {
    adjust(*parameters);
  }
  // A name whose extension is "xml", so that the writer adds none.
  const std::string partial = root + "/params-partial-" + std::to_string(::getpid()) + ".xml";
  try
  {
    if (!WriteParametersXML(partial.c_str(), parameters))
    {
      throw std::runtime_error("cannot write " + root + "/params.xml: invalid parameters");
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + root + "/params.xml: " + OneLine(e.GetDescription()));
  }
  CommitPartialFile(partial, root + "/params.xml");
}

unsigned int
DatasetThreadCount(unsigned int configured)
{
  if (configured > 0)
  {
    return configured;
  }
  const unsigned int cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 2;
}

std::string
ElapsedText(std::chrono::steady_clock::time_point start)
{
  char text[32];
  std::snprintf(
    text, sizeof(text), " (%.1f s)", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return text;
}

} // namespace vexa
