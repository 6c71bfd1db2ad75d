#ifndef vexa_RandomSampling_h
#define vexa_RandomSampling_h

namespace vexa
{

// Gamma(a, 1) from the process-wide generator, a > 0. a = 1: one closed
// uniform; a < 1: rejection with two closed uniforms per try; a > 1:
// Marsaglia-Tsang with one normal (two words) and one closed uniform per try.
float
SampleGamma(float a);

// Beta(a, b). Both parameters <= 1: Johnk's method, two closed uniforms per
// try; otherwise Gamma(a), then Gamma(b).
float
SampleBeta(float a, float b);

} // namespace vexa

#endif
