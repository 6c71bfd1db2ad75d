/*
 * Draws gamma and beta variates from the shared random generator. The rejection loops consume a
 * varying number of words, so the parameters of one call affect which words later draws receive.
 * SampleBeta transforms uniforms directly when both parameters are at most 1, and otherwise forms
 * a ratio of two SampleGamma results.
 */
#include "common/RandomSampling.h"

#include "common/RandomGenerator.h"

#include <cmath>

namespace vexa
{

float
SampleGamma(float a)
{
  RandomGenerator * rng = RandomGenerator::GetInstance();
  const double      alpha = a;

  if (a == 1.0f)
  {
    return static_cast<float>(-std::log(1.0 - rng->GetUniformClosed()));
  }

  if (a < 1.0f)
  {
    for (;;)
    {
      const double u = rng->GetUniformClosed();
      const double e = -std::log(1.0 - rng->GetUniformClosed());
      // The two branches meet at u = 1 - alpha, where both give x = (1 - alpha)^(1 / alpha); for
      // alpha = 0.5 that is x = 0.25 at u = 0.5.
      if (u <= 1.0 - alpha)
      {
        const double x = std::pow(u, 1.0 / alpha);
        if (x <= e)
        {
          return static_cast<float>(x);
        }
      }
      else
      {
        const double y = -std::log((1.0 - u) / alpha);
        const double x = std::pow(1.0 - alpha + alpha * y, 1.0 / alpha);
        if (x <= e + y)
        {
          return static_cast<float>(x);
        }
      }
    }
  }

  // Marsaglia and Tsang (2000): X = d v with v = (1 + k x)^3, x standard normal.
  const double d = alpha - 1.0 / 3.0;
  const double k = 1.0 / std::sqrt(9.0 * d);
  for (;;)
  {
    const double x = rng->GetNormal(0.0f, 1.0f);
    double       v = 1.0 + k * x;
    // A non-positive v has to go before the cubing, as it would give a non-positive variate and an
    // undefined log(v).
    if (v <= 0.0)
    {
      continue;
    }
    v = v * v * v;
    const double u = rng->GetUniformClosed();
    const double x2 = x * x;
    // This cheaper test accepts without a logarithm; candidates that fail it still get the exact
    // test below.
    if (u < 1.0 - 0.0331 * x2 * x2)
    {
      return static_cast<float>(d * v);
    }
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v)))
    {
      return static_cast<float>(d * v);
    }
  }
}

float
SampleBeta(float a, float b)
{
  if (a <= 1.0f && b <= 1.0f)
  {
    RandomGenerator * rng = RandomGenerator::GetInstance();
    for (;;)
    {
      const double x = std::pow(static_cast<double>(rng->GetUniformClosed()), 1.0 / a);
      const double y = std::pow(static_cast<double>(rng->GetUniformClosed()), 1.0 / b);
      if (x + y <= 1.0)
      {
        return static_cast<float>(x / (x + y));
      }
    }
  }
  const float g = SampleGamma(a);
  const float h = SampleGamma(b);
  return g / (h + g);
}

} // namespace vexa
