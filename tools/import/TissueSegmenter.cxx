#include "tools/import/TissueSegmenter.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"

#include <itkBSplineControlPointImageFilter.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>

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
// Potts interaction per agreeing neighbour, and the mean-field sweeps.
constexpr double       kBeta = 0.6;
constexpr unsigned int kMeanFieldSweeps = 4;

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
  shrinkImage->SetShrinkFactors(kShrink);
  auto shrinkMask = itk::ShrinkImageFilter<LabelImageType, LabelImageType>::New();
  shrinkMask->SetInput(fitMask);
  shrinkMask->SetShrinkFactors(kShrink);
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
  n4->SetConvergenceThreshold(1e-4);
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

// EM on the histogram of the corrected intensities: the same fit as over the
// voxels at a fraction of the cost.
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
    const std::size_t k = static_cast<std::size_t>(q * (inside.size() - 1));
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
  // Start from the quantiles: fluid darkest, white matter brightest in T1.
  const double start[ClassCount] = { quantile(0.08), quantile(0.4), quantile(0.8) };
  for (int k = 0; k < ClassCount; ++k)
  {
    m_Mean[k] = start[k];
    m_Sigma[k] = 0.1 * (hi - lo);
    m_Weight[k] = 1.0 / ClassCount;
  }
  for (unsigned int it = 0; it < kEMIterations; ++it)
  {
    double w[ClassCount] = {};
    double s1[ClassCount] = {};
    double s2[ClassCount] = {};
    for (unsigned int b = 0; b < kHistogramBins; ++b)
    {
      if (histogram[b] == 0.0)
      {
        continue;
      }
      const double x = lo + (b + 0.5) * width;
      double       r[ClassCount];
      double       total = 0.0;
      for (int k = 0; k < ClassCount; ++k)
      {
        r[k] = m_Weight[k] * Gaussian(x, m_Mean[k], m_Sigma[k]);
        total += r[k];
      }
      if (total <= 0.0)
      {
        continue;
      }
      for (int k = 0; k < ClassCount; ++k)
      {
        const double h = histogram[b] * r[k] / total;
        w[k] += h;
        s1[k] += h * x;
        s2[k] += h * x * x;
      }
    }
    const double count = static_cast<double>(inside.size());
    for (int k = 0; k < ClassCount; ++k)
    {
      if (w[k] <= 0.0)
      {
        continue;
      }
      m_Weight[k] = w[k] / count;
      m_Mean[k] = s1[k] / w[k];
      m_Sigma[k] = std::max(std::sqrt(std::max(s2[k] / w[k] - m_Mean[k] * m_Mean[k], 0.0)), 2.0 * width);
    }
  }
}

// Mean field of the Potts prior: q_k(x) ~ pi_k N(c(x); mu_k, sigma_k)
// exp(beta sum_{y in N6(x)} q_k(y)), updated for all voxels at once from the
// previous sweep, so the result does not depend on the order of the voxels.
void
TissueSegmenter::SmoothPosteriors(const FloatImageType * corrected, const LabelImageType * mask)
{
  const auto &          size = corrected->GetLargestPossibleRegion().GetSize();
  const std::size_t     nx = size[0];
  const std::size_t     ny = size[1];
  const std::size_t     nz = size[2];
  const std::size_t     slice = nx * ny;
  const std::size_t     voxels = slice * nz;
  const float *         c = corrected->GetBufferPointer();
  const unsigned char * m = mask->GetBufferPointer();

  std::vector<float> likelihood(voxels * ClassCount, 0.0f);
  std::vector<float> q(voxels * ClassCount, 0.0f);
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
                  double l[ClassCount];
                  double total = 0.0;
                  for (int k = 0; k < ClassCount; ++k)
                  {
                    l[k] = m_Weight[k] * Gaussian(c[n], m_Mean[k], m_Sigma[k]);
                    total += l[k];
                  }
                  for (int k = 0; k < ClassCount; ++k)
                  {
                    // Far outside every class (a bright vessel, a dark hole) the
                    // nearest class by mean takes the voxel.
                    likelihood[n * ClassCount + k] = static_cast<float>(total > 1e-300 ? l[k] / total : 0.0);
                  }
                  if (!(total > 1e-300))
                  {
                    const int k = c[n] < m_Mean[Gray] ? (c[n] < 0.5 * (m_Mean[Csf] + m_Mean[Gray]) ? Csf : Gray)
                                                      : (c[n] > 0.5 * (m_Mean[Gray] + m_Mean[White]) ? White : Gray);
                    likelihood[n * ClassCount + k] = 1.0f;
                  }
                  for (int k = 0; k < ClassCount; ++k)
                  {
                    q[n * ClassCount + k] = likelihood[n * ClassCount + k];
                  }
                }
              });
  std::vector<float> next(q);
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
                          for (int k = 0; k < ClassCount; ++k)
                          {
                            field[k] += q[o * ClassCount + k];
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
                        double p[ClassCount];
                        double total = 0.0;
                        for (int k = 0; k < ClassCount; ++k)
                        {
                          p[k] = likelihood[n * ClassCount + k] * std::exp(kBeta * field[k]);
                          total += p[k];
                        }
                        for (int k = 0; k < ClassCount; ++k)
                        {
                          next[n * ClassCount + k] = static_cast<float>(total > 0.0 ? p[k] / total : 0.0);
                        }
                      }
                    }
                  }
                });
    q.swap(next);
  }
  for (int k = 0; k < ClassCount; ++k)
  {
    m_Probabilities[k] = NewImageOnGrid<FloatImageType>(corrected);
    float * out = m_Probabilities[k]->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      out[n] = q[n * ClassCount + k];
    }
  }
}

} // namespace vexa
