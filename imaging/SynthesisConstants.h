#ifndef vexa_SynthesisConstants_h
#define vexa_SynthesisConstants_h

namespace vexa
{

// Intensity weights per class of the composition: white matter, grey matter,
// CSF, dura, tumour; for T1Gad the enhanced classes, whose last two are the
// non-enhancing tumour and the enhancing tissue. They give each modality its
// contrast between tissues whose textures are alike.
constexpr float GadWeights[6] = { 1.2f, 1.0f, 0.8f, 0.75f, 1.0f, 2.2f };
constexpr float T1Weights[5] = { 1.2f, 1.0f, 0.8f, 0.9f, 1.1f };
constexpr float T2Weights[5] = { 0.6f, 1.0f, 1.2f, 2.25f, 1.0f };
constexpr float FLAIRWeights[5] = { 1.0f, 1.0f, 0.7f, 0.8f, 1.1f };
// The early-infiltration class (the tumour core) in every modality, when the
// dataset gives it textures: its textures carry its whole appearance.
constexpr float CoreWeight = 1.0f;

namespace SynthesisConstants
{

// The written images span the 12-bit range of scanner intensities.
constexpr float LargestIntensity = 4095.0f;
// Without the background, the brain outline is where the smoothed healthy
// tissue maps (variance in mm squared) add up to at least the threshold.
constexpr double BrainOutlineSmoothingVariance = 4.0;
constexpr float  BrainOutlineThreshold = 0.05f;
// The bias field's factor stays within these bounds, so that a high-degree
// polynomial cannot black out or saturate a region.
constexpr float SmallestBiasFactor = 0.2f;
constexpr float LargestBiasFactor = 5.0f;

} // namespace SynthesisConstants

} // namespace vexa

#endif
