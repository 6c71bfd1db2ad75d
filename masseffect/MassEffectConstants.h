#ifndef vexa_MassEffectConstants_h
#define vexa_MassEffectConstants_h

namespace vexa
{

// The elastic solves of a load step.
// Krylov steps per restart cycle of the GMRES refinement; together with the
// number of cycles it fixes the work of a load step, and the stored reference
// runs were made with it.
inline constexpr unsigned int ElasticKrylovSteps = 5;
// mm. A node displacement longer than this is scaled down to it after each
// solve: no brain is that wide, so only a solve that failed (a nearly
// singular node block) reaches it.
inline constexpr float DisplacementCap = 100.0f;

} // namespace vexa

#endif
