#ifndef vexa_SeedImageBuilder_h
#define vexa_SeedImageBuilder_h

#include "common/ImageTypes.h"

namespace vexa
{

// Builds a tumour seed image on the grid of a dataset's label image: 1 in
// every voxel whose centre lies inside an ellipsoid given in physical
// millimetres, 0 elsewhere. The ellipsoid may be turned, and its surface
// pushed in and out by smooth noise for a less regular tumour. A seed that covers no voxel, or none
// inside the brain (a non-zero label), is refused with std::runtime_error:
// the simulation would clean it away entirely.
class SeedImageBuilder
{
public:
  void
  SetCentre(double x, double y, double z);
  // Semi-axes in millimetres; all must be positive and finite.
  void
  SetRadii(double rx, double ry, double rz);
  // Turns the semi-axes: rotations in degrees about x, then y, then z (so the
  // axes are the columns of Rz * Ry * Rx).
  void
  SetOrientation(double ax, double ay, double az);
  // Moves the surface along each ray from the centre by up to amplitude mm,
  // following smooth noise over the directions that the key selects.
  // Amplitude 0 keeps the smooth ellipsoid.
  void
  SetIrregularity(double amplitude, unsigned int key);

  LabelImageType::Pointer
  Build(const LabelImageType * labels);

  // After Build: the seed's voxels, and those of them inside the brain.
  std::size_t
  GetNumberOfVoxels() const
  {
    return m_Voxels;
  }
  std::size_t
  GetNumberOfBrainVoxels() const
  {
    return m_BrainVoxels;
  }

private:
  double      m_Centre[3] = { 0.0, 0.0, 0.0 };
  double      m_Radii[3] = { 10.0, 10.0, 10.0 };
  double      m_Angles[3] = { 0.0, 0.0, 0.0 };
  double      m_Irregularity = 0.0;
  unsigned    m_IrregularityKey = 1;
  std::size_t m_Voxels = 0;
  std::size_t m_BrainVoxels = 0;
};

} // namespace vexa

#endif
