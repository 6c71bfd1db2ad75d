#ifndef vexa_VesselTree_h
#define vexa_VesselTree_h

#include "phantom/PhantomMath.h"

#include <cstdint>
#include <vector>

namespace vexa
{

class BrainAnatomyModel;

// A straight piece of vessel with a radius that changes linearly along it,
// in physical millimetres.
struct VesselSegment
{
  Vec3   a;
  Vec3   b;
  double radiusA;
  double radiusB;
};

// The vessels of the phantom: the dural sinuses (superior sagittal along the
// top of the falx, straight, transverse and sigmoid), the main arteries of
// the base (carotids, middle, anterior and posterior cerebral arteries,
// basilar) and branching trees of cortical arteries and veins that run in
// the fluid over the brain surface. The branching choices come from a
// counter-based sequence of the model's seed, so the tree is the same at
// every grid spacing.
class VesselTree
{
public:
  explicit VesselTree(const BrainAnatomyModel & model);

  const std::vector<VesselSegment> &
  GetSegments() const
  {
    return m_Segments;
  }

  // The fraction of each voxel of a grid at the origin that vessels cover,
  // the largest over the segments, into `coverage` (size[0] fastest).
  void
  Rasterize(const unsigned int size[3], double spacing, std::vector<float> & coverage) const;

private:
  double
  NextUniform();
  void
  AddPath(const std::vector<Vec3> & points, double radiusStart, double radiusEnd);
  Vec3
  OntoSurface(Vec3 p, double offset) const;
  Vec3
  OntoIntracranialBoundary(Vec3 p, double offset) const;
  void
  GrowSurfaceBranch(Vec3 start, Vec3 direction, double radius, int level);
  void
  BuildSinuses();
  void
  BuildArteries();
  void
  BuildCorticalVeins();

  const BrainAnatomyModel &  m_Model;
  std::uint32_t              m_Key;
  unsigned int               m_Draws = 0;
  std::vector<VesselSegment> m_Segments;
};

} // namespace vexa

#endif
