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

} // namespace masseffect
} // namespace vexa

#endif
