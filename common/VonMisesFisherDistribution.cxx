#include "common/VonMisesFisherDistribution.h"

#include "common/RandomGenerator.h"
#include "common/RandomSampling.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vexa
{

VonMisesFisherDistribution::VonMisesFisherDistribution(const vnl_vector<float> & mean, float kappa)
  : m_Mean(mean)
  , m_Kappa(kappa)
{
  const float length = m_Mean.two_norm();
  if (length < 1e-20f)
  {
    throw std::runtime_error("von Mises-Fisher: undefined mean direction");
  }
  m_Mean /= length;
  m_Dimension = static_cast<unsigned int>(m_Mean.size());
  if (m_Dimension < 2)
  {
    throw std::runtime_error("von Mises-Fisher: dimension needs to be >= 2");
  }

  // b = (sqrt(4 kappa^2 + (p-1)^2) - 2 kappa) / (p-1), x0 = (1-b)/(1+b),
  // m = (p-1)/2, L = kappa x0 + (p-1) ln(1 - x0^2), all in single precision.
  const float pm1 = static_cast<float>(m_Dimension - 1);
  m_B = (std::sqrt(4.0f * m_Kappa * m_Kappa + pm1 * pm1) - 2.0f * m_Kappa) / pm1;
  if (!(m_B > 0.0f && m_B <= 1.0f))
  {
    // From kappa of about 1e4 on, the difference above cancels to 0 in single
    // precision and the rejection loop would never accept. The same b written
    // without the difference, (p-1) / (sqrt(4 kappa^2 + (p-1)^2) + 2 kappa),
    // stays accurate.
    const double k = m_Kappa;
    const double q = pm1;
    m_B = static_cast<float>(q / (std::sqrt(4.0 * k * k + q * q) + 2.0 * k));
  }
  m_X0 = (1.0f - m_B) / (1.0f + m_B);
  m_M = pm1 / 2.0f;
  m_L = m_Kappa * m_X0 + pm1 * std::log(1.0f - m_X0 * m_X0);
  // When x0 rounds to 1 the density is a point mass at the mean as far as
  // single precision can tell; sampling would never terminate.
  m_PointMass = !(m_X0 < 1.0f) || !std::isfinite(m_L) || !std::isfinite(m_B);

  // R = (I - 2 q q^T)(I - 2 e e^T) with e the last axis and q = (mu + e)/|mu + e|:
  // two reflections, so R e = mu.
  const unsigned int p = m_Dimension;
  vnl_vector<float>  e(p, 0.0f);
  e[p - 1] = 1.0f;
  m_Rotation.set_size(p, p);
  m_Rotation.set_identity();
  if ((e - m_Mean).two_norm() < 1e-10f)
  {
    return;
  }
  vnl_vector<float> q = m_Mean + e;
  const float       qLength = q.two_norm();
  if (qLength > 0.0f)
  {
    q /= qLength;
  }
  vnl_matrix<float> first(p, p);
  vnl_matrix<float> second(p, p);
  first.set_identity();
  second.set_identity();
  for (unsigned int i = 0; i < p; ++i)
  {
    for (unsigned int j = 0; j < p; ++j)
    {
      first(i, j) -= 2.0f * q[i] * q[j];
      second(i, j) -= 2.0f * e[i] * e[j];
    }
  }
  m_Rotation = first * second;
}

vnl_vector<float>
VonMisesFisherDistribution::Sample() const
{
  if (m_PointMass)
  {
    return m_Mean;
  }
  RandomGenerator * rng = RandomGenerator::GetInstance();
  const float       pm1 = static_cast<float>(m_Dimension - 1);

  float w;
  for (;;)
  {
    const float z = SampleBeta(m_M, m_M);
    const float u = rng->GetUniformClosed();
    w = (1.0f - (1.0f + m_B) * z) / (1.0f - (1.0f - m_B) * z);
    if (std::log(u) <= m_Kappa * w + pm1 * std::log(1.0f - m_X0 * w) - m_L)
    {
      break;
    }
  }

  vnl_vector<float> v(m_Dimension - 1);
  for (unsigned int i = 0; i + 1 < m_Dimension; ++i)
  {
    v[i] = rng->GetNormal(0.0f, 1.0f);
  }
  const float vLength = v.two_norm();
  if (vLength > 0.0f)
  {
    v /= vLength;
  }

  vnl_vector<float> x(m_Dimension);
  const float       radial = std::sqrt(std::max(0.0f, 1.0f - w * w));
  for (unsigned int i = 0; i + 1 < m_Dimension; ++i)
  {
    x[i] = radial * v[i];
  }
  x[m_Dimension - 1] = w;
  return m_Rotation * x;
}

} // namespace vexa
