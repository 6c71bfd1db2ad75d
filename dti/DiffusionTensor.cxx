/*
 * Converts between the six stored tensor elements and full 3x3 matrices, and applies functions to
 * tensors through their eigenvalues. The logarithm, the exponential and the eigenvalue floor share
 * one path: SymmetricEigenSystem splits the matrix, each eigenvalue is changed in place, and
 * RecomposeSymmetric rebuilds the matrix on the unchanged eigenvectors. LogEuclideanMean chains
 * two of them, summing weighted logarithms and taking the exponential of the sum. The vnl_matrix
 * overloads check the size, convert to Matrix3f and use the same fixed-size kernels.
 */
#include "dti/DiffusionTensor.h"

#include "common/Exception.h"

#include <algorithm>
#include <ostream>

namespace vexa
{

namespace
{

// The floor of every eigenvalue of a stored tensor, and the value of the
// default tensor, in single precision.
constexpr float  kTinyEigenvalue = 1e-10f;
// Used where eigenvalues are compared or passed to the logarithm in double; the float constant is
// the one that gets stored.
constexpr double kTinyEigenvalueDouble = 1e-10;

void
RequireThreeByThree(const vnl_matrix<float> & m, const char * operation)
{
  if (m.rows() != 3 || m.cols() != 3)
  {
    vexaExceptionMacro(operation << " expects a 3x3 matrix, got " << m.rows() << "x" << m.cols());
  }
}

// Reads nine entries without checking the size, so RequireThreeByThree must run first.
Matrix3f
ToFixed(const vnl_matrix<float> & m)
{
  Matrix3f f;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      f[i][j] = m[i][j];
    }
  }
  return f;
}

vnl_matrix<float>
ToDynamic(const Matrix3f & f)
{
  vnl_matrix<float> m(3, 3);
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      m[i][j] = f[i][j];
    }
  }
  return m;
}

Matrix3f
TinyIsotropic()
{
  Matrix3f m(0.0f);
  m[0][0] = m[1][1] = m[2][2] = kTinyEigenvalue;
  return m;
}

// The test follows the narrowing, so a finite double beyond the float range counts as infinite:
// exp(100), about 2.7e43, gives 0.
float
FiniteOrZero(double x)
{
  const float f = static_cast<float>(x);
  return std::isfinite(f) ? f : 0.0f;
}

} // namespace

DiffusionTensor::DiffusionTensor()
  : m_Elements{ kTinyEigenvalue, 0.0f, 0.0f, kTinyEigenvalue, 0.0f, kTinyEigenvalue }
{
}

DiffusionTensor::MatrixType
DiffusionTensor::GetMatrix() const
{
  return ToDynamic(this->GetFixedMatrix());
}

void
DiffusionTensor::SetMatrix(const MatrixType & m)
{
  // Must come before the element reads below, which do not check the dimensions themselves.
  RequireThreeByThree(m, "DiffusionTensor::SetMatrix");
  this->SetElement(0, m[0][0]);
  this->SetElement(1, m[0][1]);
  this->SetElement(2, m[0][2]);
  this->SetElement(3, m[1][1]);
  this->SetElement(4, m[1][2]);
  this->SetElement(5, m[2][2]);
}

// Mirrors the stored upper triangle: elements 1, 2, 3, 4, 5, 6 become the rows (1, 2, 3), (2, 4,
// 5), (3, 5, 6).
DiffusionTensor::FixedMatrixType
DiffusionTensor::GetFixedMatrix() const
{
  FixedMatrixType m;
  m[0][0] = m_Elements[0];
  m[0][1] = m[1][0] = m_Elements[1];
  m[0][2] = m[2][0] = m_Elements[2];
  m[1][1] = m_Elements[3];
  m[1][2] = m[2][1] = m_Elements[4];
  m[2][2] = m_Elements[5];
  return m;
}

void
DiffusionTensor::SetMatrix(const FixedMatrixType & m)
{
  this->SetElement(0, m[0][0]);
  this->SetElement(1, m[0][1]);
  this->SetElement(2, m[0][2]);
  this->SetElement(3, m[1][1]);
  this->SetElement(4, m[1][2]);
  this->SetElement(5, m[2][2]);
}

DiffusionTensor &
DiffusionTensor::operator/=(double s)
{
  for (float & e : m_Elements)
  {
    e = static_cast<float>(static_cast<double>(e) / s);
  }
  return *this;
}

void
DiffusionTensor::ForcePositiveDefinite()
{
  // D' = V·diag(max(λ_i, 1e-10))·Vᵀ
  Matrix3f v;
  float    lambda[3];
  // Only eigenvalues below the floor change: -2e-4, 1e-3, 2e-3 become 1e-10, 1e-3, 2e-3, and the
  // principal axes stay. The tensor is recomposed even when nothing was raised, so its elements
  // can still move by float rounding.
  SymmetricEigenSystem(this->GetFixedMatrix(), v, lambda);
  for (float & l : lambda)
  {
    if (static_cast<double>(l) < kTinyEigenvalueDouble)
    {
      l = kTinyEigenvalue;
    }
  }
  this->SetMatrix(RecomposeSymmetric(v, lambda));
}

std::ostream &
operator<<(std::ostream & os, const DiffusionTensor & tensor)
{
  os << "[";
  for (unsigned int i = 0; i < 6; ++i)
  {
    os << (i ? ", " : "") << tensor.GetElement(i);
  }
  return os << "]";
}

Matrix3f
TensorLog(const Matrix3f & m)
{
  // log M = V·diag(ln max(λ_i, 1e-10))·Vᵀ
  Matrix3f v;
  float    lambda[3];
  SymmetricEigenSystem(m, v, lambda);
  for (float & l : lambda)
  {
    // The floor keeps the logarithm defined: a zero or negative eigenvalue is treated as 1e-10 and
    // maps to about -23.03.
    l = FiniteOrZero(std::log(std::max(static_cast<double>(l), kTinyEigenvalueDouble)));
  }
  return RecomposeSymmetric(v, lambda);
}

Matrix3f
TensorExp(const Matrix3f & m)
{
  // exp M = V·diag(exp λ_i)·Vᵀ
  Matrix3f v;
  float    lambda[3];
  SymmetricEigenSystem(m, v, lambda);
  for (float & l : lambda)
  {
    // Undoes TensorLog up to rounding, as -23.03 returns to about 1e-10. An eigenvalue above about
    // 88.7 overflows float and becomes 0 through FiniteOrZero.
    l = FiniteOrZero(std::exp(static_cast<double>(l)));
  }
  return RecomposeSymmetric(v, lambda);
}

Matrix3f
LogEuclideanMean(const Matrix3f * matrices, const float * weights, unsigned int n)
{
  if (matrices == nullptr || weights == nullptr || n == 0)
  {
    return TinyIsotropic();
  }
  // A single matrix skips the logarithm and exponential, so it is neither floored nor rounded, and
  // its weight is not read.
  if (n == 1)
  {
    return matrices[0];
  }
  // S = Σ_i w_i·log M_i, result exp S
  Matrix3f sum(0.0f);
  for (unsigned int i = 0; i < n; ++i)
  {
    const Matrix3f logarithm = TensorLog(matrices[i]);
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
      {
        sum[r][c] += logarithm[r][c] * weights[i];
      }
    }
  }
  return TensorExp(sum);
}

vnl_matrix<float>
TensorLog(const vnl_matrix<float> & m)
{
  RequireThreeByThree(m, "TensorLog");
  // ToFixed makes this call resolve to the Matrix3f overload, so it does not recurse.
  return ToDynamic(TensorLog(ToFixed(m)));
}

vnl_matrix<float>
TensorExp(const vnl_matrix<float> & m)
{
  RequireThreeByThree(m, "TensorExp");
  return ToDynamic(TensorExp(ToFixed(m)));
}

vnl_matrix<float>
LogEuclideanMean(const vnl_matrix<float> * matrices, const float * weights, unsigned int n)
{
  if (matrices == nullptr || weights == nullptr || n == 0)
  {
    return ToDynamic(TinyIsotropic());
  }
  if (n == 1)
  {
    return matrices[0];
  }
  Matrix3f sum(0.0f);
  for (unsigned int i = 0; i < n; ++i)
  {
    // Each matrix is checked as the loop reaches it, so one of the wrong size throws before
    // ToFixed reads it.
    RequireThreeByThree(matrices[i], "LogEuclideanMean");
    const Matrix3f logarithm = TensorLog(ToFixed(matrices[i]));
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
      {
        sum[r][c] += logarithm[r][c] * weights[i];
      }
    }
  }
  return ToDynamic(TensorExp(sum));
}

} // namespace vexa
