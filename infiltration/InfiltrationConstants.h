#ifndef vexa_InfiltrationConstants_h
#define vexa_InfiltrationConstants_h

namespace vexa
{

// Element diffusion tensors, in the units of the input tensors.
// Fluid gets isotropic diffusion at this fraction of the element's mean
// diffusivity (times the grey-matter multiplier): cells spread along the
// fluid-filled spaces far less than through tissue.
inline constexpr float FluidDiffusivityScale = 0.01f;
// Added to every tensor's diagonal; the falx and the tumour have no tensor of
// their own, and the floor keeps the system positive definite where the
// input tensors vanish. The falx conducts only through it.
inline constexpr float DiffusivityFloor = 1e-4f;

// Where the diffusion operators report a vector of the wrong length: the
// source and the lines that users already see in logs.
inline constexpr const char * DiffusionErrorSource = "kelvane/TumorEdemaInfiltrationGenerator";
inline constexpr int          ProductDiffusionErrorLine = 488;
inline constexpr int          ProductDiffusionNoDiagonalErrorLine = 523;
inline constexpr int          JacobiDiffusionErrorLine = 633;
inline constexpr int          ImplicitDiffusionErrorLine = 841;

} // namespace vexa

#endif
