#ifndef vexa_DatasetImporter_h
#define vexa_DatasetImporter_h

#include "common/ImageTypes.h"

#include <functional>
#include <string>
#include <vector>

namespace vexa
{

// What a dataset is imported from. File names may be of any format ITK's
// readers know (NIfTI, MetaImage, ...); every volume is brought onto the
// grid of the T1, whose physical geometry the dataset keeps.
struct ImportInputs
{
  std::string t1;
  // A brain mask, or skullStripped when the T1's background is 0.
  std::string mask;
  bool        skullStripped = false;
  std::string t2;
  std::string flair;
  // Three probability maps named in the order of tissueOrder ("gm,wm,csf"
  // or any permutation), or a label image with a labelMap such as
  // "1=csf,2=gm,3=wm". Neither: the T1 is segmented.
  std::vector<std::string> tissue;
  std::string              tissueOrder = "gm,wm,csf";
  std::string              labels;
  std::string              labelMap;
  std::string              dti;
  std::string              dtiOrder = "fsl";
  std::string              tractAtlas;
  std::string              tractDirections;
  // A tract atlas comes from another brain: it is bent onto the subject's
  // white matter unless this is cleared.
  bool alignTractAtlas = true;
};

// Writes a complete healthy-brain dataset from a subject's scans: the label
// volume, the five probability maps, the tensors, the textures, the mesh, a
// default seed and, last, params.xml, whose presence marks a complete
// dataset (the layout of kelvane-phantom). The textures are built so that a
// run reproduces the scan: outside the tumour's influence the composed T1
// is the input T1.
class DatasetImporter
{
public:
  void
  SetInputs(const ImportInputs & inputs)
  {
    m_Inputs = inputs;
  }
  // Varies the synthetic vessels and the mesh jitter.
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
  void
  SetDatasetName(const std::string & name)
  {
    m_DatasetName = name;
  }
  void
  SetRunOutputDirectory(const std::string & directory)
  {
    m_RunOutputDirectory = directory;
  }
  // Mesh node spacing in millimetres.
  void
  SetMeshSpacing(double spacing)
  {
    m_MeshSpacing = spacing;
  }
  void
  SetProgress(std::function<void(const std::string &)> progress)
  {
    m_Progress = std::move(progress);
  }

  // Reads and checks every input before the first file is written; raises
  // std::runtime_error whose message names the file at fault and why.
  void
  Import(const std::string & directory);

  // The tract atlas on the dataset's grid as the tensors followed it:
  // aligned, unless that was turned off or the tensors were given; null
  // without one.
  FloatImageType::Pointer
  GetTractAtlas() const
  {
    return m_TractAtlas;
  }

private:
  void
  Report(const std::string & text) const;

  ImportInputs                             m_Inputs;
  unsigned int                             m_Seed = 1;
  unsigned int                             m_Threads = 0;
  double                                   m_MeshSpacing = 4.5;
  std::string                              m_DatasetName;
  std::string                              m_RunOutputDirectory;
  std::function<void(const std::string &)> m_Progress;
  FloatImageType::Pointer                  m_TractAtlas;
};

} // namespace vexa

#endif
