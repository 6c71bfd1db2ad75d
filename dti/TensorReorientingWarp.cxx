/*
 * Samples a tensor volume at displaced points and turns each tensor by the local rotation of the
 * inverse field. Initialize must run before Sample, as it sets up the interpolator for the tensors
 * and the spline for the inverse field. Sample tells its caller whether the tensor is final or
 * still needs the last step.
 */
#include "dti/TensorReorientingWarp.h"

namespace vexa
{

void
TensorReorientingWarp::Initialize(const TensorImageType *       tensors,
                                  const DisplacementFieldType * inverse,
                                  unsigned int                  splineOrder,
                                  itk::MultiThreaderBase *      threader)
{
  m_Interpolator.SetInputImage(tensors);
  m_InverseSpline.Initialize(inverse, splineOrder, threader);
}

void
TensorReorientingWarp::Clear()
{
  m_InverseSpline.Clear();
  m_Interpolator.SetInputImage(nullptr);
}

bool
TensorReorientingWarp::Sample(const PointType &                        x,
                              const DisplacementFieldType::PixelType & u,
                              DiffusionTensor &                        result,
                              Matrix3f &                               jacobian,
                              Matrix3f &                               turned) const
{
  const DisplacementFieldBSpline & v = m_InverseSpline;
  PointType                        q;
  for (unsigned int m = 0; m < 3; ++m)
  {
    q[m] = x[m] + u[m];
  }
  const auto cq = v.ToContinuousIndex(q);
  if (!v.IsInsideBuffer(cq))
  {
    // The Jacobian and the turned tensor stay unset on this path, so the caller may use only
    // result.
    result = DiffusionTensor();
    return false;
  }

  double value[3];
  double gradient[3][3];
  v.EvaluateWithJacobian(cq, value, gradient);
  Matrix3f strain;
  for (unsigned int m = 0; m < 3; ++m)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      jacobian[m][c] = static_cast<float>(gradient[m][c]);
    }
    jacobian[m][m] += 1.0f;
  }
  for (unsigned int m = 0; m < 3; ++m)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      // Taken from the rounded float Jacobian, not from the gradient: a diagonal gradient of 1e-9
      // vanishes when 1 is added, and the strain is 0.
      strain[m][c] = m == c ? jacobian[m][c] - 1.0f : jacobian[m][c];
    }
  }
  result = m_Interpolator.Evaluate(q);
  // With three diagonal strains of 0.005 the norm is 0.0087 and the tensor stays unturned; with
  // 0.006 it is 0.0104 and the rotation is applied.
  if (FrobeniusNorm(strain) < 0.01)
  {
    return false;
  }
  const Matrix3f rotation = PolarRotation(jacobian);
  turned = Multiply(MultiplyTransposed(rotation, result.GetFixedMatrix()), rotation);
  // Here result still holds the unturned tensor; Warp replaces it with what finish returns.
  return true;
}

} // namespace vexa
