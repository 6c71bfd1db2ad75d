#ifndef vexa_PhantomDataset_h
#define vexa_PhantomDataset_h

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

#include <string>
#include <vector>

namespace vexa
{

// A healthy-brain dataset read back from its directory, as far as the
// phantom's own checks and previews need it: labels, the four brain tissue
// probabilities (0..255), the tensors and the T1, T2 and FLAIR composites
// that the simulator would build from the textures of the healthy classes.
struct PhantomDataset
{
  enum Modality
  {
    T1 = 0,
    T2,
    FLAIR,
    ModalityCount
  };

  unsigned int             size[3] = { 0, 0, 0 };
  double                   spacing = 1.0;
  LabelImageType::Pointer  labels;
  LabelImageType::Pointer  probabilities[4];
  TensorImageType::Pointer tensors;
  // Brain composites without the background, and the background textures
  // (T1 background for T1, T2 background for T2 and FLAIR).
  std::vector<float> composite[ModalityCount];
  std::vector<float> background[2];

  std::size_t
  Voxels() const
  {
    return static_cast<std::size_t>(size[0]) * size[1] * size[2];
  }
};

// Reads the dataset in directory; raises std::runtime_error naming the file
// that cannot be read.
PhantomDataset
ReadPhantomDataset(const std::string & directory);

// Fractional anisotropy of a tensor, 0 for a zero tensor.
double
FractionalAnisotropy(const DiffusionTensor & d);

} // namespace vexa

#endif
