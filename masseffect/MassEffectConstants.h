#ifndef vexa_MassEffectConstants_h
#define vexa_MassEffectConstants_h

// The fixed numbers of the mass-effect model, with their units. Lengths in
// mm, pressures in MPa.

namespace vexa
{
namespace masseffect
{

// The lowest tumour pressure of a load step (0.5 kPa): the damping would
// otherwise let the late steps fade to nothing.
constexpr float MinimumPressure = 5e-4f;

// Nodal displacements longer than this are shortened to it after every
// solve; a larger one only comes from a solver that went astray and would
// fold the mesh over itself.
constexpr float MaximumDisplacement = 100.0f;

// The standard deviation of the smoothing of every step field before it is
// accumulated: it irons out the kinks of the element-wise linear field, so
// that the inversion below sees a smooth field.
constexpr double StepFieldBlurWidth = 4.0;
// The inversion of each step field: search steps per voxel, and the error
// |p + u(p) - x| at which a voxel's search stops.
constexpr unsigned int StepInversionIterations = 100;
constexpr double       StepInversionTolerance = 1e-4;

// The standard deviation of the smoothing of both accumulated fields once
// all load steps are done.
constexpr double FinalFieldBlurWidth = 1.0;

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
// The tumour distance everywhere when the labels hold no tumour: farther than
// any point of an image, so that no node is taken for a tumour node.
constexpr float NoTumorDistance = 1000.0f;
// The logs report pressures and body-force coefficients in kPa.
constexpr double KilopascalsPerMegapascal = 1000.0;

// The elastic solves of a load step.
// Krylov steps per restart cycle of the GMRES refinement; together with the
// number of cycles it fixes the work of a load step, and the stored reference
// runs were made with it.
constexpr unsigned int ElasticKrylovSteps = 5;

} // namespace masseffect
} // namespace vexa

#endif
