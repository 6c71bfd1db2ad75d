#ifndef vexa_PhantomGenerator_h
#define vexa_PhantomGenerator_h

#include "phantom/PhantomPreset.h"

#include <functional>
#include <string>

namespace vexa
{

// Writes a complete healthy-brain dataset of the synthetic head into a
// directory: "labels.mha", the five probability maps, "dti.mha", the
// textures, "mesh.vtk", a default tumour seed "seed.mha" and, last, a ready
// parameter file "params.xml", whose presence therefore marks a complete
// dataset. The same preset and seed always give the same files.
class PhantomGenerator
{
public:
  PhantomGenerator();

  void
  SetPreset(const PhantomPreset & preset)
  {
    m_Preset = preset;
  }
  void
  SetSeed(unsigned int seed)
  {
    m_Seed = seed;
  }
  // 0 uses every core.
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_Threads = threads;
  }
  // The dataset name of params.xml; empty gives "phantom-" + preset name.
  void
  SetDatasetName(const std::string & name)
  {
    m_DatasetName = name;
  }
  // The simulation output directory named in params.xml; empty gives the
  // dataset directory + "-output".
  void
  SetRunOutputDirectory(const std::string & directory)
  {
    m_RunOutputDirectory = directory;
  }
  // Receives one line per step.
  void
  SetProgress(std::function<void(const std::string &)> progress)
  {
    m_Progress = std::move(progress);
  }

  // Writes the dataset; raises std::runtime_error naming the file or value
  // at fault.
  void
  Generate(const std::string & directory);

private:
  void
  Report(const std::string & text) const;

  PhantomPreset                            m_Preset;
  unsigned int                             m_Seed = 1;
  unsigned int                             m_Threads = 0;
  std::string                              m_DatasetName;
  std::string                              m_RunOutputDirectory;
  std::function<void(const std::string &)> m_Progress;
};

} // namespace vexa

#endif
