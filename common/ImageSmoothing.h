#ifndef vexa_ImageSmoothing_h
#define vexa_ImageSmoothing_h

#include "common/ImageTypes.h"

namespace vexa
{

// Gaussian smoothing of the run's volumes with the given variance (in
// physical units), into a new float volume on the same grid: the bits of
// itk::DiscreteGaussianImageFilter with its other settings at their defaults,
// computed as a plain separable convolution on ITK's global default number of
// threads, since the filter's neighbourhood iterators cost several times the
// arithmetic.
FloatImageType::Pointer
SmoothImage(const FloatImageType * image, double variance);
FloatImageType::Pointer
SmoothImage(const LabelImageType * image, double variance);

} // namespace vexa

#endif
