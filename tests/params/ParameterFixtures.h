#ifndef vexa_tests_ParameterFixtures_h
#define vexa_tests_ParameterFixtures_h

#include "params/ZuvazAzoulationParameters.h"

namespace vexa_test
{

// The defaults with the three paths a valid parameter set needs.
inline vexa::ZuvazAzoulationParameters::Pointer
ValidParameters()
{
  auto p = vexa::ZuvazAzoulationParameters::New();
  p->SetInputDirectory("in");
  p->SetOutputDirectory("out");
  p->SetDeformationSeedFileName("seed.mha");
  return p;
}

} // namespace vexa_test

#endif
