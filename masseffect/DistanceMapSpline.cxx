/*
 * Wraps ITK's cubic B-spline interpolation of a distance map, replacing only the step that
 * computes the coefficients. The constructor does the costly work once, and the queries then read
 * the finished spline. Points come in as plain coordinate triples and are converted by NodePoint
 * before they reach ITK. The value query does no bounds check of its own, whereas the gradient
 * query does.
 */
#include "masseffect/DistanceMapSpline.h"

#include "masseffect/NodePoint.h"
#include "warp/BSplinePrefilter.h"

#include <itkBSplineInterpolateImageFunction.h>

namespace vexa
{

namespace
{

using SplineType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;

// ITK's interpolant with its coefficients made on several threads: ITK's own
// prefilter runs every line of the volume on one thread, which made each map's
// spline a serial stretch of the meshing.
class ThreadedCoefficientSpline : public SplineType
{
public:
  using Self = ThreadedCoefficientSpline;
  using Superclass = SplineType;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(ThreadedCoefficientSpline, BSplineInterpolateImageFunction);

  // Takes effect at the next SetInputImage, where the coefficients are made, so it has to be
  // called first.
  void
  SetThreads(unsigned int threads)
  {
    m_Threads = threads;
  }

  void
  SetInputImage(const FloatImageType * image) override
  {
    // The threaded prefilter handles cubic splines only; a null image or another order goes
    // through ITK's own path.
    if (image == nullptr || this->GetSplineOrder() != 3)
    {
      Superclass::SetInputImage(image);
      return;
    }
    m_Coefficients = CubicBSplineCoefficients(image, m_Threads);
    // Skips the direct base class on purpose: its SetInputImage would run the serial prefilter and
    // replace m_Coefficients. The data length it would have set is therefore set here, as
    // evaluation needs it to mirror indices at the borders.
    Superclass::Superclass::SetInputImage(image);
    m_DataLength = image->GetBufferedRegion().GetSize();
  }

protected:
  ThreadedCoefficientSpline() = default;

private:
  unsigned int m_Threads = 1;
};

} // namespace

DistanceMapSpline::DistanceMapSpline(const FloatImageType * map, unsigned int threads)
{
  ThreadedCoefficientSpline::Pointer spline = ThreadedCoefficientSpline::New();
  // The order has to be in place before SetInputImage, which chooses the prefilter by it.
  spline->SetSplineOrder(3);
  spline->SetThreads(threads);
  spline->SetInputImage(map);
  // The only assignment to m_Spline, which is what makes the static casts in the methods below
  // valid.
  m_Spline = spline.GetPointer();
}

DistanceMapSpline::~DistanceMapSpline() = default;

bool
DistanceMapSpline::IsInside(const double * point) const
{
  return static_cast<const SplineType *>(m_Spline.GetPointer())->IsInsideBuffer(NodePoint(point));
}

// The caller must have checked the point with IsInside.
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
    // The gradient array is left as it was, so the caller must look at the result before reading
    // it.
    return false;
  }
  itk::ContinuousIndex<double, 3> index;
  spline->GetInputImage()->TransformPhysicalPointToContinuousIndex(p, index);
  // ITK divides by the spacing and, by default, applies the image direction, so the result is a
  // gradient along the physical axes.
  const SplineType::CovariantVectorType g = spline->EvaluateDerivativeAtContinuousIndex(index);
  for (unsigned int k = 0; k < 3; ++k)
  {
    gradient[k] = g[k];
  }
  return true;
}

} // namespace vexa
