// The standard phantom of the stage benchmarks: its directory, written on
// first use, and the inputs of the stages as the loading hands them on.
#ifndef kelvane_bench_StandardPhantom_h
#define kelvane_bench_StandardPhantom_h

#include "common/DynArray.h"
#include "common/ImageIO.h"
#include "common/ImageTypes.h"
#include "common/Log.h"
#include "kelvane/InputDataset.h"
#include "params/ParametersXML.h"
#include "params/ZuvazAzoulationParameters.h"

#if __has_include("phantom/PhantomGenerator.h")
#include "phantom/PhantomGenerator.h"
#include "phantom/PhantomPreset.h"
#define KELVANE_BENCH_HAS_PHANTOM 1
#endif

#include <itkMultiThreaderBase.h>
#include <vtkNew.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridReader.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace vexa
{
namespace bench
{

inline std::string
Environment(const char * name, const std::string & fallback)
{
  const char * value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// $KELVANE_PHANTOM_DIR (default /tmp/kelvane-phantom-standard); when it has no
// params.xml and the phantom library is built in, the standard preset is
// written there first.
inline std::string
StandardPhantomDirectory()
{
  const std::string directory = Environment("KELVANE_PHANTOM_DIR", "/tmp/kelvane-phantom-standard");
  struct stat       s;
  if (stat((directory + "/params.xml").c_str(), &s) != 0)
  {
#ifdef KELVANE_BENCH_HAS_PHANTOM
    PhantomGenerator generator;
    generator.SetPreset(FindPhantomPreset("standard"));
    generator.Generate(directory);
#else
    throw std::runtime_error("No phantom dataset in " + directory +
                             ": write one with kelvane-phantom --preset standard and set KELVANE_PHANTOM_DIR");
#endif
  }
  return directory;
}

// The parameters, the mesh, the labels, the probabilities scaled to 0..1 and
// the seed cleaned against them and marked with tumorLabel in the labels.
struct PhantomInputs
{
  ZuvazAzoulationParameters::Pointer   parameters;
  vtkSmartPointer<vtkUnstructuredGrid> mesh;
  LabelImageType::Pointer              labels;
  LabelImageType::Pointer              seed;
  DynArray<FloatImageType::Pointer>    probabilities;
};

inline PhantomInputs
ReadPhantomInputs(const std::string & directory, unsigned char tumorLabel)
{
  Log::GetInstance()->SetEcho(false);
  PhantomInputs inputs;
  inputs.parameters = ReadParametersXML((directory + "/params.xml").c_str());
  if (inputs.parameters.IsNull())
  {
    throw std::runtime_error("No parameters in " + directory + "/params.xml");
  }
  vtkNew<vtkUnstructuredGridReader> reader;
  reader->SetFileName((directory + "/mesh.vtk").c_str());
  reader->Update();
  inputs.mesh = reader->GetOutput();
  inputs.labels = ReadLabelImage(directory + "/labels.mha");
  for (const char * name : { "p_white", "p_gray", "p_csf", "p_dura", "p_vessel" })
  {
    FloatImageType::Pointer p = ReadFloatImage(directory + "/" + name + ".mha");
    ScaleProbabilityImage(p);
    inputs.probabilities.Append(p);
  }
  inputs.seed = ReadLabelImage(directory + "/seed.mha");
  CleanTumorSeed(inputs.seed, inputs.probabilities);
  const std::size_t voxels = inputs.labels->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    if (inputs.seed->GetBufferPointer()[i] != 0)
    {
      inputs.labels->GetBufferPointer()[i] = tumorLabel;
    }
  }
  return inputs;
}

// The thread count of a benchmark row (0: every core), set as ITK's global
// default too, so that ITK's filters in the same row use as many.
inline unsigned int
UseThreads(long argument)
{
  const unsigned int all = std::max(1u, std::thread::hardware_concurrency());
  const unsigned int threads = argument > 0 ? static_cast<unsigned int>(argument) : all;
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  return threads;
}

} // namespace bench
} // namespace vexa

#endif
