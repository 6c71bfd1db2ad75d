#ifndef vexa_ImplicitDiffusionOperator_h
#define vexa_ImplicitDiffusionOperator_h

#include "fem/DiffusionOperator.h"

namespace vexa
{

// The backward Euler step (M + dt K) p = M u divided by M row by row:
// p + dt M^-1 K p = u, with K and M of a diffusion operator.
class ImplicitDiffusionOperator
{
public:
  using VectorType = DiffusionOperator::VectorType;

  // The diffusion operator must outlive this one.
  ImplicitDiffusionOperator(const DiffusionOperator & diffusion, float timeStep)
    : m_Diffusion(diffusion)
    , m_TimeStep(timeStep)
  {
  }

  // Refusal of a vector of the wrong length by ApplyClamped (Apply leaves it
  // to the diffusion operator).
  void
  SetInputSizeError(InputSizeError error)
  {
    m_SizeError = std::move(error);
  }

  // x + dt M^-1 K x.
  VectorType
  Apply(const VectorType & x) const;
  // Apply(x) clamped to [0, 1] entry by entry (NaN to 0): the range of a
  // concentration.
  VectorType
  ApplyClamped(const VectorType & x) const;

private:
  const DiffusionOperator & m_Diffusion;
  float                     m_TimeStep;
  InputSizeError m_SizeError{ "ImplicitDiffusionOperator::ApplyClamped: the vector does not have one entry per node" };
};

} // namespace vexa

#endif
