#ifndef vexa_TissueSegmenter_h
#define vexa_TissueSegmenter_h

#include "common/ImageTypes.h"

#include <array>

namespace vexa
{

// Splits the brain of a T1-weighted image into fluid, grey and white matter.
// The intensity inhomogeneity is removed first (N4 on a coarser grid, its
// B-spline field evaluated on the full grid), then a three-class Gaussian
// mixture with two partial-volume components (fluid with grey, grey with
// white) is fitted by EM to the histogram of the corrected intensities in
// the mask, and the voxel posteriors are made spatially coherent by a few
// mean-field steps of a Potts prior over the six neighbours. A mixed voxel
// splits between its two tissues by where its intensity lies between theirs.
// Last, when the scan shows too little fluid for a brain, grey matter far
// from white matter near the brain's surface turns into fluid by its
// distance (the cortex is a ribbon of a few mm). Every
// step is deterministic and independent of the thread count.
class TissueSegmenter
{
public:
  enum Class
  {
    Csf = 0,
    Gray,
    White,
    ClassCount
  };

  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_Threads = threads;
  }
  // Bias correction can be left out for images known to be flat.
  void
  SetBiasCorrection(bool on)
  {
    m_BiasCorrection = on;
  }

  // t1 and mask on one grid; mask non-zero inside the brain.
  void
  Segment(const FloatImageType * t1, const LabelImageType * mask);

  // Probabilities 0..1 that add up to 1 inside the mask and are 0 outside.
  FloatImageType::Pointer
  GetProbability(Class c) const
  {
    return m_Probabilities[c];
  }
  // The multiplicative inhomogeneity: t1 = bias x corrected.
  FloatImageType::Pointer
  GetBiasField() const
  {
    return m_Bias;
  }
  // Class means and standard deviations of the corrected intensity.
  double
  GetMean(Class c) const
  {
    return m_Mean[c];
  }
  double
  GetSigma(Class c) const
  {
    return m_Sigma[c];
  }

private:
  void
  CorrectBias(const FloatImageType * t1, const LabelImageType * mask);
  void
  FitMixture(const FloatImageType * corrected, const LabelImageType * mask);
  double
  Density(int component, double x) const;
  void
  SmoothPosteriors(const FloatImageType * corrected, const LabelImageType * mask);
  void
  SeparateFluidFromCortex(const LabelImageType * mask);

  unsigned int                                    m_Threads = 1;
  bool                                            m_BiasCorrection = true;
  FloatImageType::Pointer                         m_Bias;
  std::array<FloatImageType::Pointer, ClassCount> m_Probabilities;
  std::array<double, ClassCount>                  m_Mean{};
  std::array<double, ClassCount>                  m_Sigma{};
  // Weights of the three tissues and the two partial-volume mixtures.
  std::array<double, 5> m_Weight{};
};

} // namespace vexa

#endif
