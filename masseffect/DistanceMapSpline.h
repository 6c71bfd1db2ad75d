#ifndef vexa_DistanceMapSpline_h
#define vexa_DistanceMapSpline_h

#include "common/ImageTypes.h"

namespace vexa
{

// The cubic B-spline interpolant of a distance map, for the smooth values and
// normals the node classes and the sliding constraint need. Its coefficients
// are made on `threads` threads; evaluating it is safe from several threads.
class DistanceMapSpline
{
public:
  DistanceMapSpline(const FloatImageType * map, unsigned int threads);
  ~DistanceMapSpline();
  DistanceMapSpline(const DistanceMapSpline &) = delete;
  DistanceMapSpline &
  operator=(const DistanceMapSpline &) = delete;

  // Whether the physical point lies inside the map's buffer.
  bool
  IsInside(const double * point) const;
  // The interpolated distance at a physical point inside the buffer.
  double
  Evaluate(const double * point) const;
  // The gradient at a physical point; false when it lies outside the buffer.
  bool
  EvaluateGradient(const double * point, double * gradient) const;

private:
  // An itk::BSplineInterpolateImageFunction<FloatImageType, double, double>,
  // kept behind the base type so that its header stays in one translation unit.
  itk::LightObject::Pointer m_Spline;
};

} // namespace vexa

#endif
