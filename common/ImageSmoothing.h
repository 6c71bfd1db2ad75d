#ifndef vexa_ImageSmoothing_h
#define vexa_ImageSmoothing_h

#include "common/ImageTypes.h"

namespace vexa
{

// Gaussian smoothing of the run's volumes by itk::DiscreteGaussianImageFilter
// with the given variance (in physical units, the filter's other settings at
// their defaults), into a new float volume on the same grid. Kept in one
// translation unit so that the filter's templates are compiled once.
FloatImageType::Pointer
SmoothImage(const FloatImageType * image, double variance);
FloatImageType::Pointer
SmoothImage(const LabelImageType * image, double variance);

} // namespace vexa

#endif
