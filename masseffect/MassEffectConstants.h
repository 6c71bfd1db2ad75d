#ifndef vexa_MassEffectConstants_h
#define vexa_MassEffectConstants_h

namespace vexa
{
namespace MassEffectConstants
{

// Meshing and loads. Lengths in mm, pressures in MPa.

// A node lies on a surface (brain, fluid, tumour) where the distance map is
// within this of 0, and a point is inside or outside a region only beyond it:
// a tenth of a millimetre voxel, enough to absorb the spline's ripple.
constexpr float SurfaceBand = 0.1f;
// Voxels whose signed tumour distance lies in (-band, 0) are the ones just
// inside the tumour boundary that become domain points: less than a voxel, so
// one layer of them.
constexpr float TumorBoundaryBand = 0.2f;
// Points of the domain mesh closer than this merge into one node, so that the
// initial mesh's points, the tumour voxels and the tumour surface points that
// nearly coincide make no slivers.
constexpr float MergeTolerance = 0.5f;
// Below this the brain distance gradient defines no surface normal and a
// sliding node is held instead.
constexpr double SmallestNormalLength = 1e-20;
// Twice the area of a face below which it is taken as degenerate and carries
// no load.
constexpr float SmallestFaceNormalLength = 1e-20f;
// The damped pressure of the load steps never falls below this (0.5 kPa), so
// that the last steps still push.
constexpr float PressureFloor = 5e-4f;
// The tumour distance everywhere when the labels hold no tumour: farther than
// any point of an image, so that no node is taken for a tumour node.
constexpr float NoTumorDistance = 1000.0f;
// The logs report pressures and body-force coefficients in kPa.
constexpr double KilopascalsPerMegapascal = 1000.0;

} // namespace MassEffectConstants
} // namespace vexa

#endif
