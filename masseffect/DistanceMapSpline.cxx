#include "masseffect/DistanceMapSpline.h"

#include "masseffect/NodePoint.h"

#include <itkBSplineInterpolateImageFunction.h>

namespace vexa
{

namespace
{

using SplineType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;

} // namespace

DistanceMapSpline::DistanceMapSpline(const FloatImageType * map)
{
  SplineType::Pointer spline = SplineType::New();
  spline->SetSplineOrder(3);
  spline->SetInputImage(map);
  m_Spline = spline.GetPointer();
}

DistanceMapSpline::~DistanceMapSpline() = default;

bool
DistanceMapSpline::IsInside(const double * point) const
{
  return static_cast<const SplineType *>(m_Spline.GetPointer())->IsInsideBuffer(NodePoint(point));
}

double
DistanceMapSpline::Evaluate(const double * point) const
{
  return static_cast<const SplineType *>(m_Spline.GetPointer())->Evaluate(NodePoint(point));
}

bool
DistanceMapSpline::EvaluateGradient(const double * point, double * gradient) const
{
  const auto *                spline = static_cast<const SplineType *>(m_Spline.GetPointer());
  const itk::Point<double, 3> p = NodePoint(point);
  if (!spline->IsInsideBuffer(p))
  {
    return false;
  }
  itk::ContinuousIndex<double, 3> index;
  spline->GetInputImage()->TransformPhysicalPointToContinuousIndex(p, index);
  const SplineType::CovariantVectorType g = spline->EvaluateDerivativeAtContinuousIndex(index);
  for (unsigned int k = 0; k < 3; ++k)
  {
    gradient[k] = g[k];
  }
  return true;
}

} // namespace vexa
