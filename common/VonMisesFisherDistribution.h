#ifndef vexa_VonMisesFisherDistribution_h
#define vexa_VonMisesFisherDistribution_h

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

namespace vexa
{

// The von Mises-Fisher distribution on the unit sphere in p >= 2 dimensions,
// sampled with Wood's algorithm: w along the last axis from a Beta rejection,
// a uniform direction in the remaining p - 1 axes, then the rotation R that
// takes the last axis to the mean direction.
class VonMisesFisherDistribution
{
public:
  // Throws std::runtime_error for a zero mean or a mean of fewer than two entries.
  VonMisesFisherDistribution(const vnl_vector<float> & mean, float kappa);

  // A unit vector of length p drawn from the process-wide generator. For a
  // concentration so high that single precision cannot tell the density from
  // a point mass, the mean direction itself, without drawing.
  vnl_vector<float>
  Sample() const;

  const vnl_vector<float> &
  GetMeanDirection() const
  {
    return m_Mean;
  }
  const vnl_matrix<float> &
  GetRotation() const
  {
    return m_Rotation;
  }
  float
  GetKappa() const
  {
    return m_Kappa;
  }
  float
  GetB() const
  {
    return m_B;
  }
  float
  GetX0() const
  {
    return m_X0;
  }

private:
  vnl_vector<float> m_Mean;
  float             m_Kappa;
  unsigned int      m_Dimension;
  float             m_X0;
  float             m_M;
  float             m_B;
  float             m_L;
  vnl_matrix<float> m_Rotation;
  bool              m_PointMass = false;
};

} // namespace vexa

#endif
