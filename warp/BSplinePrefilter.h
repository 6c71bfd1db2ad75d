#ifndef vexa_BSplinePrefilter_h
#define vexa_BSplinePrefilter_h

#include "common/ImageTypes.h"

namespace vexa
{

using CoefficientImageType = itk::Image<double, 3>;

// In-place B-spline prefilter along one axis (Unser's recursive filter with
// mirror boundaries, one pole z), run on `lanes` independent lines at once:
// element n of lane j is base[n*stride + j]. Per lane the arithmetic is that
// of itk::BSplineDecompositionImageFilter:
//   c+[0] = sum_n z^n g s[n] (mirror sum),  c+[n] = g s[n] + z c+[n-1],
//   c[L-1] = z/(z^2-1) (z c+[L-2] + c+[L-1]),  c[n] = z (c[n+1] - c+[n]),
// with the gain g = (1 - z)(1 - 1/z).
void
PrefilterBSplineLines(double * base, long length, long stride, long lanes, double z);

// The cubic B-spline coefficients of an image's buffer, value for value those
// of itk::BSplineDecompositionImageFilter, whose lines run one after another
// on one thread: here the lines of each axis are split over threads.
CoefficientImageType::Pointer
CubicBSplineCoefficients(const FloatImageType * image, unsigned int threads);

} // namespace vexa

#endif
