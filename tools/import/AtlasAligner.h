#ifndef vexa_AtlasAligner_h
#define vexa_AtlasAligner_h

#include "common/ImageTypes.h"

#include <array>

namespace vexa
{

// Brings a label atlas drawn on another brain onto the subject's white
// matter. After the mapping through physical space, the atlas (all labels
// together) is shifted rigidly to where it lies deepest in the white-matter
// probability, then bent onto it by diffeomorphic demons on a coarse grid,
// coarse to fine, and the labels follow the displacement with
// nearest-neighbour sampling, so that they keep their values and the
// subject's grid. The displacement is smooth and invertible: the atlas
// bends onto the subject's anatomy but keeps its topology. Every step is
// independent of the thread count.
class AtlasAligner
{
public:
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_Threads = threads;
  }

  // labels and white on one grid (labels already resampled onto it);
  // returns the labels moved onto the white matter, on the same grid.
  FloatImageType::Pointer
  Align(const FloatImageType * labels, const FloatImageType * white);

  // The rigid shift (mm, physical axes) the atlas moved by before it bent,
  // and the mean and largest displacement (mm, the shift included) over the
  // atlas's voxels, of the last alignment.
  const std::array<double, 3> &
  GetShift() const
  {
    return m_Shift;
  }
  double
  GetMeanDisplacement() const
  {
    return m_MeanDisplacement;
  }
  double
  GetLargestDisplacement() const
  {
    return m_LargestDisplacement;
  }

private:
  unsigned int          m_Threads = 1;
  std::array<double, 3> m_Shift{};
  double                m_MeanDisplacement = 0.0;
  double                m_LargestDisplacement = 0.0;
};

} // namespace vexa

#endif
