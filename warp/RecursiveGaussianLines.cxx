#include "warp/RecursiveGaussianLines.h"

#include "common/ImageTypes.h"

#include <itkRecursiveGaussianImageFilter.h>

namespace vexa
{

namespace
{

// Reads the coefficients the filter computes for itself, so that they are
// its doubles and not a transcription of its formulas.
class CoefficientProbe : public itk::RecursiveGaussianImageFilter<FloatImageType, FloatImageType>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CoefficientProbe);
  using Self = CoefficientProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  RecursiveGaussianLines::Coefficients
  Compute(double sigma, double spacing)
  {
    this->SetSigma(sigma);
    this->SetNormalizeAcrossScale(false);
    this->SetOrder(itk::GaussianOrderEnum::ZeroOrder);
    this->SetUp(spacing);
    return { { this->m_N0, this->m_N1, this->m_N2, this->m_N3 },
             { this->m_D1, this->m_D2, this->m_D3, this->m_D4 },
             { this->m_M1, this->m_M2, this->m_M3, this->m_M4 },
             { this->m_BN1, this->m_BN2, this->m_BN3, this->m_BN4 },
             { this->m_BM1, this->m_BM2, this->m_BM3, this->m_BM4 } };
  }

protected:
  CoefficientProbe() = default;
  ~CoefficientProbe() override = default;
};

constexpr unsigned int L = RecursiveGaussianLines::Lanes;

} // namespace

RecursiveGaussianLines::Coefficients
RecursiveGaussianLines::ZeroOrder(double sigma, double spacing)
{
  return CoefficientProbe::New()->Compute(sigma, spacing);
}

RecursiveGaussianLines::RecursiveGaussianLines(std::size_t maximumLength)
  : m_Data(maximumLength * Lanes)
  , m_Causal(maximumLength * Lanes)
  , m_AntiCausal(maximumLength * Lanes)
{
}

// Term for term the filter's FilterDataArray, lane by lane: each sum of four
// products left to right, each recursion step as "value -= sum".
void
RecursiveGaussianLines::Recurse(const Coefficients & k, std::size_t length)
{
  const double * const d = m_Data.data();
  double * const       s = m_Causal.data();
  double * const       a = m_AntiCausal.data();
  const double         n0 = k.N[0], n1 = k.N[1], n2 = k.N[2], n3 = k.N[3];
  const double         d1 = k.D[0], d2 = k.D[1], d3 = k.D[2], d4 = k.D[3];
  const double         m1 = k.M[0], m2 = k.M[1], m3 = k.M[2], m4 = k.M[3];

  // The value at each end is taken to extend beyond it.
  for (unsigned int l = 0; l < L; ++l)
  {
    const double o = d[l];
    double       s0 = o * n0 + o * n1 + o * n2 + o * n3;
    double       s1 = d[L + l] * n0 + o * n1 + o * n2 + o * n3;
    double       s2 = d[2 * L + l] * n0 + d[L + l] * n1 + o * n2 + o * n3;
    double       s3 = d[3 * L + l] * n0 + d[2 * L + l] * n1 + d[L + l] * n2 + o * n3;
    s0 -= o * k.BN[0] + o * k.BN[1] + o * k.BN[2] + o * k.BN[3];
    s1 -= s0 * d1 + o * k.BN[1] + o * k.BN[2] + o * k.BN[3];
    s2 -= s1 * d1 + s0 * d2 + o * k.BN[2] + o * k.BN[3];
    s3 -= s2 * d1 + s1 * d2 + s0 * d3 + o * k.BN[3];
    s[l] = s0;
    s[L + l] = s1;
    s[2 * L + l] = s2;
    s[3 * L + l] = s3;
  }
  for (std::size_t i = 4; i < length; ++i)
  {
    const double * x0 = d + (i - 3) * L;
    double *       y0 = s + (i - 4) * L;
    for (unsigned int l = 0; l < L; ++l)
    {
      double v = x0[l + 3 * L] * n0 + x0[l + 2 * L] * n1 + x0[l + L] * n2 + x0[l] * n3;
      v -= y0[l + 3 * L] * d1 + y0[l + 2 * L] * d2 + y0[l + L] * d3 + y0[l] * d4;
      y0[l + 4 * L] = v;
    }
  }

  const std::size_t e = length - 1;
  for (unsigned int l = 0; l < L; ++l)
  {
    const double o = d[e * L + l];
    double       a0 = o * m1 + o * m2 + o * m3 + o * m4;
    double       a1 = d[e * L + l] * m1 + o * m2 + o * m3 + o * m4;
    double       a2 = d[(e - 1) * L + l] * m1 + d[e * L + l] * m2 + o * m3 + o * m4;
    double       a3 = d[(e - 2) * L + l] * m1 + d[(e - 1) * L + l] * m2 + d[e * L + l] * m3 + o * m4;
    a0 -= o * k.BM[0] + o * k.BM[1] + o * k.BM[2] + o * k.BM[3];
    a1 -= a0 * d1 + o * k.BM[1] + o * k.BM[2] + o * k.BM[3];
    a2 -= a1 * d1 + a0 * d2 + o * k.BM[2] + o * k.BM[3];
    a3 -= a2 * d1 + a1 * d2 + a0 * d3 + o * k.BM[3];
    a[e * L + l] = a0;
    a[(e - 1) * L + l] = a1;
    a[(e - 2) * L + l] = a2;
    a[(e - 3) * L + l] = a3;
  }
  for (std::size_t i = length - 4; i > 0; --i)
  {
    const double * x1 = d + i * L;
    double *       y0 = a + (i - 1) * L;
    for (unsigned int l = 0; l < L; ++l)
    {
      double v = x1[l] * m1 + x1[l + L] * m2 + x1[l + 2 * L] * m3 + x1[l + 3 * L] * m4;
      v -= y0[l + L] * d1 + y0[l + 2 * L] * d2 + y0[l + 3 * L] * d3 + y0[l + 4 * L] * d4;
      y0[l] = v;
    }
  }

  for (std::size_t i = 0; i < length * L; ++i)
  {
    s[i] += a[i];
  }
}

} // namespace vexa
