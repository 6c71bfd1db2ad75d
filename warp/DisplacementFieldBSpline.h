#ifndef vexa_DisplacementFieldBSpline_h
#define vexa_DisplacementFieldBSpline_h

#include "common/ImageTypes.h"

#include <itkContinuousIndex.h>
#include <itkPoint.h>

#include <memory>

namespace itk
{
class MultiThreaderBase;
}

namespace vexa
{

// B-spline interpolation (order 1, 2 or 3) of the three components of a
// displacement field, for the per-voxel loops of the field inversion and the
// tensor warps. It reproduces, value for value, what one
// itk::BSplineInterpolateImageFunction per component gives (double
// coefficients from the same recursive prefilter with mirror boundaries, the
// same weights, the same sums and the same image-direction handling of the
// derivatives), but finds the weights once for all three components, allocates
// nothing per call, and computes the coefficients on several threads.
// Evaluation only reads and may run on many threads at once. The field must
// stay alive and unchanged while this object is used.
class DisplacementFieldBSpline
{
public:
  using ContinuousIndexType = itk::ContinuousIndex<double, 3>;
  using PointType = itk::Point<double, 3>;

  DisplacementFieldBSpline() = default;

  // Prepares the coefficients; threader (may be null) splits the work.
  void
  Initialize(const DisplacementFieldType * field, unsigned int splineOrder, itk::MultiThreaderBase * threader);

  // Drops the coefficients and the field.
  void
  Clear();

  // The field's continuous index of a physical point, M·(p − o) with the
  // matrix and the sums of ImageBase::TransformPhysicalPointToContinuousIndex.
  ContinuousIndexType
  ToContinuousIndex(const PointType & point) const
  {
    const double        d[3] = { point[0] - m_Origin[0], point[1] - m_Origin[1], point[2] - m_Origin[2] };
    ContinuousIndexType index;
    for (unsigned int r = 0; r < 3; ++r)
    {
      double sum = 0.0;
      for (unsigned int c = 0; c < 3; ++c)
      {
        sum += m_PointToIndex[r][c] * d[c];
      }
      index[r] = sum;
    }
    return index;
  }

  // Within half a voxel of the buffered region (ImageFunction::IsInsideBuffer).
  bool
  IsInsideBuffer(const ContinuousIndexType & index) const
  {
    for (unsigned int a = 0; a < 3; ++a)
    {
      if (!(index[a] >= m_StartContinuous[a] && index[a] < m_EndContinuous[a]))
      {
        return false;
      }
    }
    return true;
  }

  // u(index), the three interpolated components.
  void
  Evaluate(const ContinuousIndexType & index, double value[3]) const;

  // u(index) and jacobian[m][k] = ∂u_m/∂x_k along the physical axes.
  void
  EvaluateWithJacobian(const ContinuousIndexType & index, double value[3], double jacobian[3][3]) const;

private:
  template<typename TCoefficient, bool VWithJacobian>
  void
  EvaluateFrom(const TCoefficient *        coefficients,
               const ContinuousIndexType & index,
               double                      value[3],
               double                      jacobian[3][3]) const;

  // Support indices (mirrored into the buffer) and the weights along one axis.
  void
  Support(unsigned int axis, double x, long offsets[4], double weights[4], double derivativeWeights[4]) const;

  const DisplacementFieldType * m_Field = nullptr;
  unsigned int                  m_SplineOrder = 3;
  long                          m_Start[3] = { 0, 0, 0 };
  long                          m_Size[3] = { 0, 0, 0 };
  long                          m_Stride[3] = { 0, 0, 0 };
  double                        m_StartContinuous[3] = { 0.0, 0.0, 0.0 };
  double                        m_EndContinuous[3] = { 0.0, 0.0, 0.0 };
  double                        m_Spacing[3] = { 1.0, 1.0, 1.0 };
  double                        m_Direction[3][3] = { { 1.0, 0.0, 0.0 }, { 0.0, 1.0, 0.0 }, { 0.0, 0.0, 1.0 } };
  double                        m_Origin[3] = { 0.0, 0.0, 0.0 };
  double                        m_PointToIndex[3][3] = { { 1.0, 0.0, 0.0 }, { 0.0, 1.0, 0.0 }, { 0.0, 0.0, 1.0 } };
  // Three coefficients per voxel, x fastest; left uninitialised by the
  // allocation so that the threads filling it also map its pages. Order 1
  // needs no prefilter and reads the field's own floats instead.
  std::unique_ptr<double[]> m_Coefficients;
};

} // namespace vexa

#endif
