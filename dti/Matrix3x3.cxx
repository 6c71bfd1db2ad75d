/*
 * Provides products, a norm and decompositions for 3x3 matrices, working on stack arrays. The
 * decompositions copy their input into a flat array, call a netlib Fortran routine, and turn the
 * column-major output back into rows and columns. SymmetricEigenSystem and RecomposeSymmetric are
 * a pair: callers change the eigenvalues between the two. When the eigenvalue or singular value
 * routine reports an error, the results are filled with NaN.
 */
#include "dti/Matrix3x3.h"

#include <vnl/algo/vnl_netlib.h>

#include <cmath>
#include <limits>

namespace vexa
{

Matrix3f
Multiply(const Matrix3f & a, const Matrix3f & b)
{
  Matrix3f c;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      float sum = 0.0f;
      for (unsigned int j = 0; j < 3; ++j)
      {
        sum += a[i][j] * b[j][k];
      }
      c[i][k] = sum;
    }
  }
  return c;
}

Matrix3f
MultiplyTransposed(const Matrix3f & a, const Matrix3f & b)
{
  Matrix3f c;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      float sum = 0.0f;
      for (unsigned int j = 0; j < 3; ++j)
      {
        // Swapping the indices of a walks down its column i, which gives Aᵀ without building a
        // transposed copy.
        sum += a[j][i] * b[j][k];
      }
      c[i][k] = sum;
    }
  }
  return c;
}

float
FrobeniusNorm(const Matrix3f & a)
{
  float sum = 0.0f;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      sum += a[i][j] * a[i][j];
    }
  }
  return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

bool
SymmetricEigenSystem(const Matrix3f & a, Matrix3f & v, float lambda[3])
{
  // EISPACK rs (tred2 + tql2) in double on the row-major copy; A is symmetric,
  // so the storage order does not matter.
  double     ad[9];
  double     w[3];
  double     z[9];
  double     fv1[3];
  double     fv2[3];
  const long n = 3;
  // A nonzero matz asks rs for eigenvectors as well as eigenvalues.
  const long matz = 1;
  long       ierr = 0;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      ad[3 * i + j] = a[i][j];
    }
  }
  v3p_netlib_rs_(&n, &n, ad, w, &matz, z, fv1, fv2, &ierr);
  if (ierr != 0)
  {
    // Filling the outputs makes the failure visible to callers that ignore the return value, as
    // TensorLog and TensorExp do, instead of leaving them uninitialised numbers.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    v.fill(nan);
    lambda[0] = lambda[1] = lambda[2] = nan;
    return false;
  }
  // z holds the eigenvectors column by column (Fortran order).
  for (unsigned int c = 0; c < 3; ++c)
  {
    lambda[c] = static_cast<float>(w[c]);
    for (unsigned int r = 0; r < 3; ++r)
    {
      // Component r of eigenvector c sits at z[3c + r]: z[5] is component 2 of eigenvector 1 and
      // goes to v[2][1].
      v[r][c] = static_cast<float>(z[3 * c + r]);
    }
  }
  return true;
}

Matrix3f
RecomposeSymmetric(const Matrix3f & v, const float lambda[3])
{
  Matrix3f scaled;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      // Multiplying by a diagonal matrix on the right scales column j by lambda[j], so no full
      // product is needed.
      scaled[i][j] = v[i][j] * lambda[j];
    }
  }
  // (V·Λ)·Vᵀ: entry (i, k) = Σ_j (V·Λ)(i, j)·V(k, j).
  Matrix3f c;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      float sum = 0.0f;
      for (unsigned int j = 0; j < 3; ++j)
      {
        sum += scaled[i][j] * v[k][j];
      }
      c[i][k] = sum;
    }
  }
  return c;
}

Matrix3f
PolarRotation(const Matrix3f & j)
{
  // LINPACK ssvdc on the column-major copy, job 21 (economy U, full V).
  float      x[9];
  float      s[3];
  float      e[3] = { 0.0f, 0.0f, 0.0f };
  float      u[9] = { 0.0f };
  float      vt[9] = { 0.0f };
  float      work[3] = { 0.0f, 0.0f, 0.0f };
  const long n = 3;
  const long job = 21;
  long       info = 0;
  for (unsigned int c = 0; c < 3; ++c)
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      // J need not be symmetric, so the order matters here: j[0][1] must land in x[3]. The copy is
      // also needed because ssvdc overwrites its input.
      x[3 * c + r] = j[r][c];
    }
    s[c] = 0.0f;
  }
  v3p_netlib_ssvdc_(x, &n, &n, &n, s, e, u, &n, vt, &n, work, &job, &info);
  if (info != 0)
  {
    Matrix3f r;
    r.fill(std::numeric_limits<float>::quiet_NaN());
    return r;
  }
  // U·Vᵀ with U(i, k) = u[3k + i] and V(l, k) = vt[3k + l].
  Matrix3f r;
  // Leaving out the singular values removes the stretch: J = diag(2, 3, 4) gives the identity.
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int l = 0; l < 3; ++l)
    {
      float sum = 0.0f;
      for (unsigned int k = 0; k < 3; ++k)
      {
        sum += u[3 * k + i] * vt[3 * k + l];
      }
      r[i][l] = sum;
    }
  }
  return r;
}

float
QRDeterminant(const Matrix3f & a)
{
  // LINPACK sqrdc on the column-major copy, no pivoting.
  float      x[9];
  float      qraux[3] = { 0.0f, 0.0f, 0.0f };
  long       jpvt[3] = { 0, 0, 0 };
  float      work[3] = { 0.0f, 0.0f, 0.0f };
  const long n = 3;
  // Job 0 turns pivoting off, so columns keep their order, no permutation sign enters the
  // determinant, and jpvt is not used.
  const long job = 0;
  for (unsigned int c = 0; c < 3; ++c)
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      x[3 * c + r] = a[r][c];
    }
  }
  v3p_netlib_sqrdc_(x, &n, &n, &n, qraux, jpvt, work, &job);
  // sqrdc leaves the diagonal of R in x[0], x[4] and x[8]. A full-rank 3x3 matrix takes two
  // reflections, whose determinants multiply to 1, and the two minus signs below cancel as well.
  // For diag(2, 3, 4) the diagonal of R is -2, -3, 4, and the product is -2 · 3 · -4 = 24.
  float det = x[0];
  det *= -x[4];
  det *= -x[8];
  return det;
}

} // namespace vexa
