#include "phantom/DatasetFiles.h"

#include "dti/DTImageWriter.h"
#include "kelvane/ZuvazAzoulationParameters.h"
#include "phantom/PhantomIO.h"
#include "xmlio/ParametersXML.h"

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
WriteDatasetParameters(const std::string & root,
                       const std::string & datasetName,
                       const std::string & runOutputDirectory,
                       const std::string & seedFile)
{
  auto parameters = ZuvazAzoulationParameters::New();
  parameters->SetDatasetName(datasetName);
  parameters->SetInputDirectory(root);
  parameters->SetOutputDirectory(runOutputDirectory.empty() ? root + "-output" : AbsolutePath(runOutputDirectory));
  parameters->SetDeformationSeedFileName(seedFile);
  parameters->SetInfiltrationIterations(6);
  parameters->SetInfiltrationReactionCoefficient(1.0);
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
