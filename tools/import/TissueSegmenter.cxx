#include "tools/import/TissueSegmenter.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"

#include <itkBSplineControlPointImageFilter.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vexa
{

namespace
{

constexpr double kPi = 3.14159265358979323846;
// N4 on a grid four times coarser: the field is smooth over centimetres, and
// the fit then takes seconds instead of minutes.
constexpr unsigned int kShrink = 4;
constexpr unsigned int kHistogramBins = 512;
constexpr unsigned int kEMIterations = 60;
// Potts interaction per agreeing neighbour, and the mean-field sweeps. A
// strong coupling: the tissues of a 1 mm scan form regions many voxels wide,
// and a weaker one leaves the grey-white transition to noise (on Colin27
// white matter grows by 50 mL at 0.6).
constexpr double       kBeta = 2.4;
constexpr unsigned int kMeanFieldSweeps = 4;
// Fluid outside the cortex: the cortical ribbon lies within a few mm of white
// matter, and what a mask of the intracranial space holds beyond it is the
// subarachnoid fluid of the sulci and the surface. Where a scan blurs that
// fluid into the cortex (an average of several scans, thick slices) its
// intensity is grey matter's, so the grey share of a voxel goes to fluid in
// proportion to its distance beyond kCortexStart from white matter, all of it
// kCortexStart + kCortexRamp away. Deep nuclei, farther than kSurfaceDepth
// from the mask's surface, keep their grey matter. A scan whose intensities
// show at least kVisibleFluidShare of the mask as fluid shows its sulci, and
// is left as it is: an adult's intracranial space holds more fluid than that
// (15 to 20 per cent), a brain that shows less has it blurred into the
// cortex.
constexpr double kCortexStart = 1.0;
constexpr double kCortexRamp = 8.0;
constexpr double kSurfaceDepth = 25.0;
constexpr double kVisibleFluidShare = 0.1;

double
Gaussian(double x, double mean, double sigma)
{
  const double u = (x - mean) / sigma;
  return std::exp(-0.5 * u * u) / (sigma * std::sqrt(2.0 * kPi));
}

} // namespace

void
TissueSegmenter::Segment(const FloatImageType * t1, const LabelImageType * mask)
{
  m_Threads = std::max(1u, m_Threads);
  this->CorrectBias(t1, mask);
  FloatImageType::Pointer corrected = NewImageOnGrid<FloatImageType>(t1);
  const std::size_t       voxels = t1->GetLargestPossibleRegion().GetNumberOfPixels();
  {
    const float * in = t1->GetBufferPointer();
    const float * b = m_Bias->GetBufferPointer();
    float *       out = corrected->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      out[n] = b[n] > 0.0f ? in[n] / b[n] : in[n];
    }
  }
  this->FitMixture(corrected, mask);
  this->SmoothPosteriors(corrected, mask);
  this->SeparateFluidFromCortex(mask);
}

void
TissueSegmenter::SeparateFluidFromCortex(const LabelImageType * mask)
{
  const std::size_t     voxels = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  float *               csf = m_Probabilities[Csf]->GetBufferPointer();
  float *               gray = m_Probabilities[Gray]->GetBufferPointer();
  const float *         white = m_Probabilities[White]->GetBufferPointer();
  const unsigned char * m = mask->GetBufferPointer();
  double                fluid = 0.0;
  double                inside = 0.0;
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (m[n] != 0)
    {
      fluid += csf[n];
      inside += 1.0;
    }
  }
  if (fluid >= kVisibleFluidShare * inside)
  {
    return;
  }
  LabelImageType::Pointer whiteMatter = NewImageOnGrid<LabelImageType>(mask);
  {
    unsigned char * w = whiteMatter->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      w[n] = white[n] >= 0.5f ? 1 : 0;
    }
  }
  using DistanceType = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, FloatImageType>;
  auto distance = [this](const LabelImageType * image, bool insideIsPositive)
  {
    auto filter = DistanceType::New();
    filter->SetInput(image);
    filter->SetInsideIsPositive(insideIsPositive);
    filter->SetUseImageSpacing(true);
    filter->SetSquaredDistance(false);
    filter->SetNumberOfWorkUnits(m_Threads);
    filter->Update();
    FloatImageType::Pointer out = filter->GetOutput();
    out->DisconnectPipeline();
    return out;
  };
  const FloatImageType::Pointer fromWhite = distance(whiteMatter, false);
  whiteMatter = nullptr;
  const FloatImageType::Pointer depth = distance(mask, true);
  const float *                 dw = fromWhite->GetBufferPointer();
  const float *                 ds = depth->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (m[n] == 0 || ds[n] >= kSurfaceDepth)
    {
      continue;
    }
    const float moved = gray[n] * static_cast<float>(std::clamp((dw[n] - kCortexStart) / kCortexRamp, 0.0, 1.0));
    gray[n] -= moved;
    csf[n] += moved;
  }
}

void
TissueSegmenter::CorrectBias(const FloatImageType * t1, const LabelImageType * mask)
{
  m_Bias = NewImageOnGrid<FloatImageType>(t1);
  m_Bias->FillBuffer(1.0f);
  if (!m_BiasCorrection)
  {
    return;
  }
  // N4 works on log intensities: voxels of the mask at or below zero stay out
  // of the fit.
  LabelImageType::Pointer fitMask = NewImageOnGrid<LabelImageType>(mask);
  const std::size_t       voxels = t1->GetLargestPossibleRegion().GetNumberOfPixels();
  FloatImageType::Pointer positive = NewImageOnGrid<FloatImageType>(t1);
  {
    const float *         in = t1->GetBufferPointer();
    const unsigned char * m = mask->GetBufferPointer();
    unsigned char *       f = fitMask->GetBufferPointer();
    float *               p = positive->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      f[n] = (m[n] != 0 && in[n] > 0.0f) ? 1 : 0;
      p[n] = std::max(in[n], 0.0f) + 1e-3f;
    }
  }
  auto shrinkImage = itk::ShrinkImageFilter<FloatImageType, FloatImageType>::New();
  shrinkImage->SetInput(positive);
  // Small grids keep enough voxels for the B-spline fit.
  const auto &       fullSize = t1->GetLargestPossibleRegion().GetSize();
  const unsigned int shrink = std::clamp<unsigned int>(
    static_cast<unsigned int>(std::min({ fullSize[0], fullSize[1], fullSize[2] }) / 32), 1, kShrink);
  shrinkImage->SetShrinkFactors(shrink);
  auto shrinkMask = itk::ShrinkImageFilter<LabelImageType, LabelImageType>::New();
  shrinkMask->SetInput(fitMask);
  shrinkMask->SetShrinkFactors(shrink);
  shrinkImage->Update();
  shrinkMask->Update();

  using N4Type = itk::N4BiasFieldCorrectionImageFilter<FloatImageType, LabelImageType, FloatImageType>;
  auto n4 = N4Type::New();
  n4->SetInput(shrinkImage->GetOutput());
  n4->SetMaskImage(shrinkMask->GetOutput());
  n4->SetMaskLabel(1);
  N4Type::VariableSizeArrayType iterations(3);
  iterations.Fill(50);
  n4->SetMaximumNumberOfIterations(iterations);
  n4->SetNumberOfFittingLevels(3);
  n4->SetConvergenceThreshold(static_cast<float>(1e-4));
  n4->SetNumberOfWorkUnits(m_Threads);
  n4->Update();

  // The fitted log field on the full grid.
  using LatticeType = N4Type::BiasFieldControlPointLatticeType;
  using FieldType = itk::Image<N4Type::ScalarType::ValueType, 3>;
  using BSplineType = itk::BSplineControlPointImageFilter<LatticeType, itk::Image<itk::Vector<float, 1>, 3>>;
  (void)sizeof(FieldType);
  auto bspline = BSplineType::New();
  bspline->SetInput(n4->GetLogBiasFieldControlPointLattice());
  bspline->SetSplineOrder(n4->GetSplineOrder());
  bspline->SetSize(t1->GetLargestPossibleRegion().GetSize());
  bspline->SetOrigin(t1->GetOrigin());
  bspline->SetSpacing(t1->GetSpacing());
  bspline->SetDirection(t1->GetDirection());
  bspline->SetNumberOfWorkUnits(m_Threads);
  bspline->Update();
  const auto * logField = bspline->GetOutput()->GetBufferPointer();
  float *      b = m_Bias->GetBufferPointer();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    b[n] = std::exp(logField[n][0]);
  }
}

// The five mixture components: the three pure tissues and the two partial
// volume mixtures of neighbouring tissues (fluid with grey, grey with white).
constexpr int kComponents = 5;
constexpr int kLower[kComponents] = { TissueSegmenter::Csf,
                                      TissueSegmenter::Csf,
                                      TissueSegmenter::Gray,
                                      TissueSegmenter::Gray,
                                      TissueSegmenter::White };
constexpr int kUpper[kComponents] = { TissueSegmenter::Csf,
                                      TissueSegmenter::Gray,
                                      TissueSegmenter::Gray,
                                      TissueSegmenter::White,
                                      TissueSegmenter::White };

// The density of component c at x: a Gaussian for a pure tissue; for a
// mixture, a blend fraction uniform in [0, 1] seen through the noise,
// (Phi((x - mu_a) / s) - Phi((x - mu_b) / s)) / (mu_b - mu_a) with s the
// tissues' mean spread, which is flat between the two means.
double
TissueSegmenter::Density(int c, double x) const
{
  const int a = kLower[c];
  const int b = kUpper[c];
  if (a == b)
  {
    return Gaussian(x, m_Mean[a], m_Sigma[a]);
  }
  const double s = std::sqrt(0.5 * (m_Sigma[a] * m_Sigma[a] + m_Sigma[b] * m_Sigma[b]));
  const double gap = std::max(m_Mean[b] - m_Mean[a], 1e-6);
  auto         phi = [](double u) { return 0.5 * std::erfc(-u / std::sqrt(2.0)); };
  return std::max(phi((x - m_Mean[a]) / s) - phi((x - m_Mean[b]) / s), 0.0) / gap;
}

// EM on the histogram of the corrected intensities: the same fit as over the
// voxels at a fraction of the cost. The pure tissues' means and spreads come
// from their own responsibilities; the mixtures follow them.
void
TissueSegmenter::FitMixture(const FloatImageType * corrected, const LabelImageType * mask)
{
  const std::size_t     voxels = corrected->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *         c = corrected->GetBufferPointer();
  const unsigned char * m = mask->GetBufferPointer();
  std::vector<float>    inside;
  for (std::size_t n = 0; n < voxels; ++n)
  {
    if (m[n] != 0)
    {
      inside.push_back(c[n]);
    }
  }
  if (inside.size() < 100)
  {
    throw std::runtime_error("the brain mask holds too few voxels to segment");
  }
  auto quantile = [&inside](double q)
  {
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(inside.size() - 1));
    std::nth_element(inside.begin(), inside.begin() + k, inside.end());
    return static_cast<double>(inside[k]);
  };
  const double        lo = quantile(0.001);
  const double        hi = quantile(0.999);
  const double        width = std::max(hi - lo, 1e-6) / kHistogramBins;
  std::vector<double> histogram(kHistogramBins, 0.0);
  for (const float v : inside)
  {
    const int bin = static_cast<int>((v - lo) / width);
    histogram[std::clamp(bin, 0, static_cast<int>(kHistogramBins) - 1)] += 1.0;
  }
  // Start from three k-means clusters of the histogram (seeded at the
  // sixths): fluid darkest, white matter brightest in T1.
  double start[ClassCount] = { quantile(1.0 / 6.0), quantile(0.5), quantile(5.0 / 6.0) };
  for (int it = 0; it < 50; ++it)
  {
    double sum[ClassCount] = {};
    double weight[ClassCount] = {};
    for (unsigned int b = 0; b < kHistogramBins; ++b)
    {
      const double x = lo + (b + 0.5) * width;
      int          best = 0;
      for (int k = 1; k < ClassCount; ++k)
      {
        best = std::abs(x - start[k]) < std::abs(x - start[best]) ? k : best;
      }
      sum[best] += histogram[b] * x;
      weight[best] += histogram[b];
    }
    for (int k = 0; k < ClassCount; ++k)
    {
      start[k] = weight[k] > 0.0 ? sum[k] / weight[k] : start[k];
    }
  }
  for (int k = 0; k < ClassCount; ++k)
  {
    m_Mean[k] = start[k];
    m_Sigma[k] = 0.05 * (hi - lo);
  }
  for (int k = 0; k < kComponents; ++k)
  {
    m_Weight[k] = 1.0 / kComponents;
  }
  const double count = static_cast<double>(inside.size());
  for (unsigned int it = 0; it < kEMIterations; ++it)
  {
    double w[kComponents] = {};
    double s1[kComponents] = {};
    double s2[kComponents] = {};
    for (unsigned int b = 0; b < kHistogramBins; ++b)
    {
      if (histogram[b] == 0.0)
      {
        continue;
      }
      const double x = lo + (b + 0.5) * width;
      double       r[kComponents];
      double       total = 0.0;
      for (int k = 0; k < kComponents; ++k)
      {
        r[k] = m_Weight[k] * this->Density(k, x);
        total += r[k];
      }
      if (total <= 0.0)
      {
        continue;
      }
      for (int k = 0; k < kComponents; ++k)
      {
        const double h = histogram[b] * r[k] / total;
        w[k] += h;
        s1[k] += h * x;
        s2[k] += h * x * x;
      }
    }
    for (int k = 0; k < kComponents; ++k)
    {
      m_Weight[k] = std::max(w[k] / count, 1e-4);
      if (kLower[k] != kUpper[k] || w[k] <= 0.0)
      {
        continue;
      }
      const int t = kLower[k];
      m_Mean[t] = s1[k] / w[k];
      m_Sigma[t] = std::max(std::sqrt(std::max(s2[k] / w[k] - m_Mean[t] * m_Mean[t], 0.0)), 2.0 * width);
    }
  }
}

// The fraction of each tissue in a voxel of component c and intensity x:
// all of it for a pure tissue, and for a mixture the blend whose mean
// intensity is x.
inline void
ComponentFractions(int c, double x, const std::array<double, 3> & mean, double f[3])
{
  f[0] = f[1] = f[2] = 0.0;
  const int a = kLower[c];
  const int b = kUpper[c];
  if (a == b)
  {
    f[a] = 1.0;
    return;
  }
  const double alpha = std::clamp((x - mean[a]) / (mean[b] - mean[a]), 0.0, 1.0);
  f[a] = 1.0 - alpha;
  f[b] = alpha;
}

// Mean field of a Potts prior on the tissue fractions: the posterior of
// component c is q_c(x) ~ pi_c N(c(x); mu_c, sigma_c) exp(beta sum_{y in
// N6(x)} sum_k comp_ck f_k(y)), with comp_ck the share of tissue k in c, and
// f_k the resulting fractions. Every sweep updates all voxels from the
// previous one, so the result does not depend on the order of the voxels.
void
TissueSegmenter::SmoothPosteriors(const FloatImageType * corrected, const LabelImageType * mask)
{
  const auto &                size = corrected->GetLargestPossibleRegion().GetSize();
  const std::size_t           nx = size[0];
  const std::size_t           ny = size[1];
  const std::size_t           nz = size[2];
  const std::size_t           slice = nx * ny;
  const std::size_t           voxels = slice * nz;
  const float *               c = corrected->GetBufferPointer();
  const unsigned char *       m = mask->GetBufferPointer();
  const std::array<double, 3> tissueMean = m_Mean;

  std::vector<float> likelihood(voxels * kComponents, 0.0f);
  std::vector<float> f(voxels * ClassCount, 0.0f);
  // Fractions from the posteriors q of one voxel.
  auto fractions = [&](std::size_t n, const double q[kComponents])
  {
    double out[3] = { 0.0, 0.0, 0.0 };
    for (int k = 0; k < kComponents; ++k)
    {
      double share[3];
      ComponentFractions(k, c[n], tissueMean, share);
      for (int t = 0; t < 3; ++t)
      {
        out[t] += q[k] * share[t];
      }
    }
    for (int t = 0; t < 3; ++t)
    {
      f[n * ClassCount + t] = static_cast<float>(out[t]);
    }
  };
  ParallelFor(m_Threads,
              0,
              nz,
              [&](std::size_t first, std::size_t last, unsigned int)
              {
                for (std::size_t n = first * slice; n < last * slice; ++n)
                {
                  if (m[n] == 0)
                  {
                    continue;
                  }
                  double l[kComponents];
                  double total = 0.0;
                  for (int k = 0; k < kComponents; ++k)
                  {
                    l[k] = m_Weight[k] * this->Density(k, c[n]);
                    total += l[k];
                  }
                  if (!(total > 1e-300))
                  {
                    // Far outside every component (a bright vessel, a dark
                    // hole): the darkest or brightest tissue takes the voxel.
                    for (int k = 0; k < kComponents; ++k)
                    {
                      l[k] = 0.0;
                    }
                    l[c[n] < tissueMean[Gray] ? 0 : kComponents - 1] = 1.0;
                    total = 1.0;
                  }
                  for (int k = 0; k < kComponents; ++k)
                  {
                    l[k] /= total;
                    likelihood[n * kComponents + k] = static_cast<float>(l[k]);
                  }
                  fractions(n, l);
                }
              });
  std::vector<float> next(f);
  for (unsigned int sweep = 0; sweep < kMeanFieldSweeps; ++sweep)
  {
    ParallelFor(m_Threads,
                0,
                nz,
                [&](std::size_t first, std::size_t last, unsigned int)
                {
                  for (std::size_t z = first; z < last; ++z)
                  {
                    for (std::size_t y = 0; y < ny; ++y)
                    {
                      for (std::size_t x = 0; x < nx; ++x)
                      {
                        const std::size_t n = z * slice + y * nx + x;
                        if (m[n] == 0)
                        {
                          continue;
                        }
                        double field[ClassCount] = {};
                        auto   add = [&](std::size_t o)
                        {
                          for (int t = 0; t < ClassCount; ++t)
                          {
                            field[t] += f[o * ClassCount + t];
                          }
                        };
                        if (x > 0)
                          add(n - 1);
                        if (x + 1 < nx)
                          add(n + 1);
                        if (y > 0)
                          add(n - nx);
                        if (y + 1 < ny)
                          add(n + nx);
                        if (z > 0)
                          add(n - slice);
                        if (z + 1 < nz)
                          add(n + slice);
                        double q[kComponents];
                        double total = 0.0;
                        for (int k = 0; k < kComponents; ++k)
                        {
                          const double agreement = 0.5 * (field[kLower[k]] + field[kUpper[k]]);
                          q[k] = likelihood[n * kComponents + k] * std::exp(kBeta * agreement);
                          total += q[k];
                        }
                        double out[3] = { 0.0, 0.0, 0.0 };
                        for (int k = 0; k < kComponents; ++k)
                        {
                          double share[3];
                          ComponentFractions(k, c[n], tissueMean, share);
                          for (int t = 0; t < 3; ++t)
                          {
                            out[t] += (total > 0.0 ? q[k] / total : 0.0) * share[t];
                          }
                        }
                        for (int t = 0; t < 3; ++t)
                        {
                          next[n * ClassCount + t] = static_cast<float>(out[t]);
                        }
                      }
                    }
                  }
                });
    f.swap(next);
  }
  for (int k = 0; k < ClassCount; ++k)
  {
    m_Probabilities[k] = NewImageOnGrid<FloatImageType>(corrected);
    float * out = m_Probabilities[k]->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      out[n] = f[n * ClassCount + k];
    }
  }
}

} // namespace vexa
