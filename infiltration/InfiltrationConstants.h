#ifndef vexa_InfiltrationConstants_h
#define vexa_InfiltrationConstants_h

namespace vexa
{
namespace infiltration
{

// Meshing, initial concentration and loads. Lengths in mm, variances in mm^2.

// Tumour nodes sit on every second voxel along each axis: dense enough that
// the concentration held at 1 fills the tumour, sparse enough to leave the
// mesh builder well-shaped tetrahedra between the voxel points.
constexpr long TumorLatticeStep = 2;
// The Gaussian variance of the tumour mask that the concentration starts
// from, and of the concentration images, so that the front is a few voxels
// wide rather than a step.
constexpr double InitialMaskVariance = 2.0;
constexpr float  ConcentrationVariance = 2.0f;
// The standard deviation (mm) of the last smoothing of the body-force fields:
// wider than the mass effect's, as loads that are not weighted by the element
// volume vary more from element to element.
constexpr double FinalFieldSigma = 2.0;

// Element diffusion tensors, in the units of the input tensors.
// Fluid gets isotropic diffusion at this fraction of the element's mean
// diffusivity (times the grey-matter multiplier): cells spread along the
// fluid-filled spaces far less than through tissue.
constexpr float FluidDiffusivityScale = 0.01f;
// Added to every tensor's diagonal; the falx and the tumour have no tensor of
// their own, and the floor keeps the system positive definite where the
// input tensors vanish. The falx conducts only through it.
constexpr float DiffusivityFloor = 1e-4f;

} // namespace infiltration

} // namespace vexa

#endif
