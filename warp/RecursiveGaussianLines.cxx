/*
 * Runs a fourth-order recursive Gaussian over bundles of lines stored as interleaved lanes of
 * doubles. ZeroOrder takes the coefficients from an ITK filter object, and the caller hands them
 * back with each bundle. Filter, in the header, loads m_Data and calls Recurse, which runs one
 * recursion forwards and one backwards and leaves their sum in m_Causal for Filter to round. The
 * three buffers are overwritten by each bundle, so an object must not be shared between threads.
 */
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
    // SetUp derives the coefficients from the sigma, normalisation flag and order held by the
    // filter, so the three setters have to come first.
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

// Each pixel position takes 48 doubles per buffer. The buffers are not grown later, so a line
// passed to Filter may not exceed maximumLength.
RecursiveGaussianLines::RecursiveGaussianLines(std::size_t maximumLength)
  : m_Data(maximumLength * Lanes)
  , m_Causal(maximumLength * Lanes)
  , m_AntiCausal(maximumLength * Lanes)
{
}

namespace
{

// Two lanes at once; each lane's arithmetic is the scalar one, so the bits
// do not change.
typedef double         Pair __attribute__((vector_size(16), aligned(8), may_alias));
// The 48 lanes form 24 pairs, so pair l of pixel i is at index i * P + l in all three buffers.
constexpr unsigned int P = L / 2;

inline Pair *
Pairs(double * p)
{
  return reinterpret_cast<Pair *>(p);
}

inline const Pair *
Pairs(const double * p)
{
  return reinterpret_cast<const Pair *>(p);
}

} // namespace

// Term for term the filter's FilterDataArray, lane by lane: each sum of four
// products left to right, each recursion step as "value -= sum".
void
RecursiveGaussianLines::Recurse(const Coefficients & k, std::size_t length)
{
  // length must be at least 4: both starts touch four pixels unconditionally, and length - 4 would
  // wrap round for a shorter line.
  const Pair * const d = Pairs(m_Data.data());
  Pair * const       s = Pairs(m_Causal.data());
  Pair * const       a = Pairs(m_AntiCausal.data());
  const Pair         n0 = { k.N[0], k.N[0] }, n1 = { k.N[1], k.N[1] }, n2 = { k.N[2], k.N[2] }, n3 = { k.N[3], k.N[3] };
  const Pair         d1 = { k.D[0], k.D[0] }, d2 = { k.D[1], k.D[1] }, d3 = { k.D[2], k.D[2] }, d4 = { k.D[3], k.D[3] };
  const Pair         m1 = { k.M[0], k.M[0] }, m2 = { k.M[1], k.M[1] }, m3 = { k.M[2], k.M[2] }, m4 = { k.M[3], k.M[3] };
  const Pair         bn1 = { k.BN[0], k.BN[0] }, bn2 = { k.BN[1], k.BN[1] }, bn3 = { k.BN[2], k.BN[2] },
             bn4 = { k.BN[3], k.BN[3] };
  const Pair bm1 = { k.BM[0], k.BM[0] }, bm2 = { k.BM[1], k.BM[1] }, bm3 = { k.BM[2], k.BM[2] },
             bm4 = { k.BM[3], k.BM[3] };

  // The value at each end is taken to extend beyond it.
  for (unsigned int l = 0; l < P; ++l)
  {
    const Pair o = d[l];
    Pair       s0 = o * n0 + o * n1 + o * n2 + o * n3;
    Pair       s1 = d[P + l] * n0 + o * n1 + o * n2 + o * n3;
    Pair       s2 = d[2 * P + l] * n0 + d[P + l] * n1 + o * n2 + o * n3;
    Pair       s3 = d[3 * P + l] * n0 + d[2 * P + l] * n1 + d[P + l] * n2 + o * n3;
    // The bn terms stand in for products with outputs before the line. Each later start has one
    // more real output to use: s1 takes s0 * d1 and keeps bn2 to bn4, while s3 keeps only bn4.
    s0 -= o * bn1 + o * bn2 + o * bn3 + o * bn4;
    s1 -= s0 * d1 + o * bn2 + o * bn3 + o * bn4;
    s2 -= s1 * d1 + s0 * d2 + o * bn3 + o * bn4;
    s3 -= s2 * d1 + s1 * d2 + s0 * d3 + o * bn4;
    s[l] = s0;
    s[P + l] = s1;
    s[2 * P + l] = s2;
    s[3 * P + l] = s3;
  }
  for (std::size_t i = 4; i < length; ++i)
  {
    // x0 and y0 point at the oldest values needed. For i = 4 they are input 1 and output 0: inputs
    // 4 to 1 are weighted by n0 to n3, outputs 3 to 0 by d1 to d4, and the result becomes output
    // 4.
    const Pair * x0 = d + (i - 3) * P;
    Pair *       y0 = s + (i - 4) * P;
    for (unsigned int l = 0; l < P; ++l)
    {
      Pair v = x0[l + 3 * P] * n0 + x0[l + 2 * P] * n1 + x0[l + P] * n2 + x0[l] * n3;
      v -= y0[l + 3 * P] * d1 + y0[l + 2 * P] * d2 + y0[l + P] * d3 + y0[l] * d4;
      y0[l + 4 * P] = v;
    }
  }

  const std::size_t e = length - 1;
  for (unsigned int l = 0; l < P; ++l)
  {
    const Pair o = d[e * P + l];
    Pair       a0 = o * m1 + o * m2 + o * m3 + o * m4;
    // The backward sum for a pixel starts at the pixel after it, so the value at e - 1 weights
    // d[e] by m1 and leaves out its own input.
    Pair       a1 = d[e * P + l] * m1 + o * m2 + o * m3 + o * m4;
    Pair       a2 = d[(e - 1) * P + l] * m1 + d[e * P + l] * m2 + o * m3 + o * m4;
    Pair       a3 = d[(e - 2) * P + l] * m1 + d[(e - 1) * P + l] * m2 + d[e * P + l] * m3 + o * m4;
    a0 -= o * bm1 + o * bm2 + o * bm3 + o * bm4;
    a1 -= a0 * d1 + o * bm2 + o * bm3 + o * bm4;
    a2 -= a1 * d1 + a0 * d2 + o * bm3 + o * bm4;
    a3 -= a2 * d1 + a1 * d2 + a0 * d3 + o * bm4;
    a[e * P + l] = a0;
    a[(e - 1) * P + l] = a1;
    a[(e - 2) * P + l] = a2;
    a[(e - 3) * P + l] = a3;
  }
  // Writes pixel i - 1, so the last round, i = 1, fills pixel 0. With length 4 the start has
  // already filled the whole line and the loop does not run.
  for (std::size_t i = length - 4; i > 0; --i)
  {
    const Pair * x1 = d + i * P;
    Pair *       y0 = a + (i - 1) * P;
    for (unsigned int l = 0; l < P; ++l)
    {
      Pair v = x1[l] * m1 + x1[l + P] * m2 + x1[l + 2 * P] * m3 + x1[l + 3 * P] * m4;
      v -= y0[l + P] * d1 + y0[l + 2 * P] * d2 + y0[l + 3 * P] * d3 + y0[l + 4 * P] * d4;
      y0[l] = v;
    }
  }

  // The forward part includes the pixel itself and the backward part only later ones, so the sum
  // counts the centre once.
  for (std::size_t i = 0; i < length * P; ++i)
  {
    s[i] += a[i];
  }
}

} // namespace vexa
