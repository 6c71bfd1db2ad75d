#ifndef vexa_MassEffectConstants_h
#define vexa_MassEffectConstants_h

namespace vexa
{
namespace MassEffectConstants
{

// Meshing and loads. Lengths in mm, pressures in MPa.

// A node lies on a surface (brain, fluid, tumour) where the distance map is
// within this of 0, and a point is inside or outside a region only beyond it:
// a tenth of a millimetre voxel, so that a node a little off a surface still
// takes its boundary condition.
constexpr float SurfaceBand = 0.1f;
// Voxels whose signed tumour distance lies in (-band, 0) are the ones just
// inside the tumour boundary that become domain points; the band is narrower
// than a voxel, so that no deeper voxel qualifies.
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
// Added to the volume sum of every node in the smoothing over elements, so
// that a node in no tetrahedron gets 0 rather than a division by zero.
constexpr float SmoothingWeightFloor = 1e-10f;
// The damped pressure of the load steps never falls below this (0.5 kPa), so
// that the last steps still push.
constexpr float PressureFloor = 5e-4f;
// The tumour distance everywhere when the labels hold no tumour: farther than
// any point of an image, so that no node is taken for a tumour node.
constexpr float NoTumorDistance = 1000.0f;
// The standard deviation (mm) of the last smoothing of the accumulated
// fields after the load steps, which evens out the kinks that the piecewise
// linear steps leave at the element faces.
constexpr double FinalFieldSigma = 1.0;
// The logs report pressures and body-force coefficients in kPa.
constexpr double KilopascalsPerMegapascal = 1000.0;

} // namespace MassEffectConstants
} // namespace vexa

#endif
