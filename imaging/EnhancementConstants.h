#ifndef vexa_EnhancementConstants_h
#define vexa_EnhancementConstants_h

#include <cstddef>

namespace vexa
{

// The contrast-enhancement model's fixed numbers. Depths are those of the
// smoothed signed distance map of the tumour mask; probabilities and field
// values are fractions in [0, 1] unless said otherwise.
namespace EnhancementConstants
{

// --- The Metropolis chains that place sources and sinks.

// Upper bound of proposals per chain, so that a chain on an almost empty
// density ends.
constexpr unsigned int MaximumChainAttempts = 10000000;
// Chains mark nothing during their first iterations, so that the marked voxels
// no longer depend on where the chain started.
constexpr unsigned int ChainBurnIn = 200;
// A voxel is tumour when the tumour is its most probable class, at more than this.
constexpr float TumorMaskFloor = 1e-10f;
// The number of tumour sources: one per so many tumour voxels, plus a few so
// that a small tumour still enhances.
constexpr std::size_t TumorVoxelsPerSource = 20;
constexpr std::size_t ExtraTumorSources = 10;
// Vessel sources per tumour source: the vessels enhance over a far larger
// volume than the tumour.
constexpr unsigned int VesselSourcesPerTumorSource = 5;
// Spread of the source and sink densities, as fractions of the tumour's
// greatest depth: sources crowd the border, sinks spread from the deepest point.
constexpr float SourceDepthScale = 0.1f;
constexpr float SinkDepthScale = 0.5f;
// Added to the current density of an acceptance ratio, so that a chain that
// stands on zero density moves on instead of dividing by zero.
constexpr float SourceRatioGuard = 1e-10f;
constexpr float SinkRatioGuard = 1e-20f;
constexpr float VesselRatioGuard = 1e-20f;
// Largest step of the vessel chain along each axis, in voxels: the vessels
// are thin and scattered, so the walk must jump to find them.
constexpr float VesselChainStep = 80.0f;
// Healthy tissue (white matter + grey matter + CSF) above this holds no source.
constexpr float HealthySourceLimit = 0.01f;

// --- The initial field.

// Where tumour and vessel together stay below this, the field starts at 0.
constexpr float EmptyTissueFloor = 1e-10f;
// Without tumour sources, the vessels above this probability start the field.
constexpr float VesselFieldFloor = 0.01f;
// Field values of the sinks and the sources: beyond the [0, 1] clamp of a
// step, so that they hold after the smoothing.
constexpr float SinkFieldValue = -2.0f;
constexpr float SourceFieldValue = 2.0f;
// Variance of the Gaussian smoothing of the initial field, in mm squared.
constexpr double FieldSmoothingVariance = 1.0;

// --- The diffusion coefficients.

// Tumour or vessel above this probability lets the agent diffuse.
constexpr float DiffusionTissueFloor = 1e-20f;
// Where the tumour is the more probable, the agent diffuses faster than along
// the vessels.
constexpr float TumorDiffusionCoefficient = 0.5f;
constexpr float VesselDiffusionCoefficient = 0.4f;

} // namespace EnhancementConstants

} // namespace vexa

#endif
