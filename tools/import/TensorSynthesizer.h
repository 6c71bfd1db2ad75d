#ifndef vexa_TensorSynthesizer_h
#define vexa_TensorSynthesizer_h

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

namespace vexa
{

class TractDirectionTable;

// Diffusion tensors of a healthy brain from its tissue maps. Each voxel's
// tensor is the probability-weighted mean of its tissues' tensors: white
// matter anisotropic along its fibre direction, grey matter, dura and blood
// nearly or fully isotropic, fluid isotropic free water. The fibre direction
// comes from a tract atlas where one is given and labels the voxel, and
// otherwise from the white-matter geometry: the axis along which the
// smoothed white-matter probability changes least (smallest eigenvector of
// its structure tensor), which runs along thin tracts.
class TensorSynthesizer
{
public:
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_Threads = threads;
  }
  // Tract labels on the grid of the maps (nearest-neighbour resampled), and
  // the direction of each label; the physical x of the midline decides the
  // side of bilateral labels.
  void
  SetTractAtlas(const FloatImageType * labels, const TractDirectionTable * table, double midlineX)
  {
    m_Tracts = labels;
    m_Table = table;
    m_MidlineX = midlineX;
  }

  // Maps 0..1 on one grid, in the order white, grey, CSF, dura, vessel.
  TensorImageType::Pointer
  Synthesize(const FloatImageType * const maps[5]) const;

private:
  unsigned int                m_Threads = 1;
  const FloatImageType *      m_Tracts = nullptr;
  const TractDirectionTable * m_Table = nullptr;
  double                      m_MidlineX = 0.0;
};

} // namespace vexa

#endif
