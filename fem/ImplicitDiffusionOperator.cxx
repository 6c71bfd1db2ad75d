/*
 * Computes an implicit step's left-hand side without a matrix of its own, taking K x and the mass
 * from the diffusion operator.
 */
#include "fem/ImplicitDiffusionOperator.h"

namespace vexa
{

ImplicitDiffusionOperator::VectorType
ImplicitDiffusionOperator::Apply(const VectorType & x) const
{
  VectorType                 y = m_Diffusion.Apply(x);
  const std::vector<float> & mass = m_Diffusion.GetLumpedMass();
  const std::size_t          n = x.size();
  for (std::size_t i = 0; i < n; ++i)
  {
    // On the right y[i] is still K x: x 1, time step 0.5, K x 2 and mass 4 give 1.25.
    y[i] = x[i] + m_TimeStep * y[i] / mass[i];
  }
  return y;
}

ImplicitDiffusionOperator::VectorType
ImplicitDiffusionOperator::ApplyClamped(const VectorType & x) const
{
  if (x.size() != m_Diffusion.GetNumberOfNodes())
  {
    m_SizeError.Raise();
  }
  VectorType y = this->Apply(x);
  for (std::size_t i = 0; i < y.size(); ++i)
  {
    // NaN fails both tests and goes to 0.
    y[i] = y[i] > 0.0f ? (y[i] < 1.0f ? y[i] : 1.0f) : 0.0f;
  }
  return y;
}

} // namespace vexa
