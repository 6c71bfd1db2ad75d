#ifndef vexa_DanielssonDistanceMap_h
#define vexa_DanielssonDistanceMap_h

#include "common/ImageTypes.h"

#include <functional>
#include <vector>

namespace vexa
{

// Euclidean distance maps with the exact bytes of ITK's Danielsson filters
// (image spacing used, distances not squared), computed without the generic
// iterators: every voxel is visited in the same reflective order and offered
// the same candidates, so ties and the propagation errors of the method come
// out the same. The sweep of one map is a chain of dependent updates (each
// line starts from the final values of the previous line and slice), so one
// map runs on one thread; independent maps and the voxel-wise set-up and
// read-out run in parallel.
class DanielssonDistanceMap
{
public:
  // Distance of every voxel to the nearest voxel where object is non-zero,
  // as itk::DanielssonDistanceMapImageFilter's distance map.
  static FloatImageType::Pointer
  Unsigned(const LabelImageType * object, unsigned int threads);

  // itk::SignedDanielssonDistanceMapImageFilter with inside negative: the
  // signed map of SignedOfMasks for the mask of the non-zero voxels.
  static FloatImageType::Pointer
  SignedLikeITK(const LabelImageType * input, unsigned int threads);

  // Signed maps of masks selected from labels: the distance to the mask minus
  // the distance to the complement of the mask dilated by a ball of radius 1,
  // negative inside; all the masks' maps are made at the same time. The masks
  // and maps of the last call are kept, and a mask identical to one of them
  // on the same grid takes its map instead of a new sweep: the two stages
  // of a run ask for maps of the same anatomy, which often did not move.
  static std::vector<FloatImageType::Pointer>
  SignedOfMasks(const LabelImageType *                                  labels,
                const std::vector<std::function<bool(unsigned char)>> & select,
                unsigned int                                            threads);

  // Drops the masks and maps SignedOfMasks keeps, once no further stage asks.
  static void
  ReleaseCache();

  // How many maps SignedOfMasks has taken from the kept ones (for tests).
  static unsigned int
  GetNumberOfReusedMaps();

  // The masks of SignedOfMasks, one byte per voxel (0 or 1).
  static std::vector<LabelImageType::Pointer>
  MakeMasks(const LabelImageType *                                  labels,
            const std::vector<std::function<bool(unsigned char)>> & select,
            unsigned int                                            threads);

  // The signed map of one 0/1 mask as SignedOfMasks makes it.
  static std::vector<FloatImageType::Pointer>
  SignedOfMaskImages(const std::vector<LabelImageType::Pointer> & masks, unsigned int threads);
};

} // namespace vexa

#endif
