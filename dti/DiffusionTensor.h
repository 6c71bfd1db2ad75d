#ifndef vexa_DiffusionTensor_h
#define vexa_DiffusionTensor_h

#include "dti/Matrix3x3.h"

#include <itkImage.h>
#include <vnl/vnl_matrix.h>

#include <cmath>
#include <iosfwd>

namespace vexa
{

// A symmetric 3x3 diffusion tensor stored as its upper triangle, row by row:
// Dxx, Dxy, Dxz, Dyy, Dyz, Dzz. Rows and columns are the image x, y, z axes of
// the tensor volume. The setters never store NaN or infinity (they store 0),
// so a tensor built through them is always finite.
class DiffusionTensor
{
public:
  using MatrixType = vnl_matrix<float>;
  using FixedMatrixType = Matrix3f;

  // 1e-10·I, the nearly zero isotropic tensor written where there is no data.
  DiffusionTensor();
  DiffusionTensor(const DiffusionTensor &) = default;
  DiffusionTensor &
  operator=(const DiffusionTensor &) = default;

  float
  GetElement(unsigned int i) const
  {
    return m_Elements[i];
  }

  // i in 0..5; a NaN or infinite v is stored as 0.
  void
  SetElement(unsigned int i, float v)
  {
    m_Elements[i] = std::isfinite(v) ? v : 0.0f;
  }

  // The full symmetric matrix: (i, j) and (j, i) both hold element (i, j).
  MatrixType
  GetMatrix() const;

  // Stores the upper triangle of m (the lower one is ignored). m must be 3x3.
  void
  SetMatrix(const MatrixType & m);

  // Allocation-free twins of GetMatrix and SetMatrix for per-voxel loops.
  FixedMatrixType
  GetFixedMatrix() const;
  void
  SetMatrix(const FixedMatrixType & m);

  // Each element divided by s in double precision; no check for s = 0.
  DiffusionTensor &
  operator/=(double s);

  // Raises every eigenvalue below 1e-10 to 1e-10.
  void
  ForcePositiveDefinite();

private:
  float m_Elements[6];
};

std::ostream &
operator<<(std::ostream & os, const DiffusionTensor & tensor);

// The tensor volume of every stage of a run.
using TensorImageType = itk::Image<DiffusionTensor, 3>;

// Matrix logarithm of a symmetric 3x3 matrix, eigenvalues floored at 1e-10.
vnl_matrix<float>
TensorLog(const vnl_matrix<float> & m);
Matrix3f
TensorLog(const Matrix3f & m);

// Matrix exponential of a symmetric 3x3 matrix.
vnl_matrix<float>
TensorExp(const vnl_matrix<float> & m);
Matrix3f
TensorExp(const Matrix3f & m);

// exp(Σ w_i·log M_i) over n matrices; the weights are not normalised. With a
// missing list or n = 0 the result is 1e-10·I; with n = 1 it is M_0 itself.
vnl_matrix<float>
LogEuclideanMean(const vnl_matrix<float> * matrices, const float * weights, unsigned int n);
Matrix3f
LogEuclideanMean(const Matrix3f * matrices, const float * weights, unsigned int n);

} // namespace vexa

#endif
