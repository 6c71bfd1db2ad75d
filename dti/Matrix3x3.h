#ifndef vexa_Matrix3x3_h
#define vexa_Matrix3x3_h

#include <vnl/vnl_matrix_fixed.h>

namespace vexa
{

// Stack-allocated 3x3 kernels for the per-voxel loops of the tensor code.
// Each one performs the same floating-point operations, in the same order, as
// the general VNL class named beside it (vnl_matrix products, the EISPACK and
// LINPACK routines behind vnl_symmetric_eigensystem, vnl_svd and vnl_qr), so
// results are identical to the heap-allocating code, only without allocations.
using Matrix3f = vnl_matrix_fixed<float, 3, 3>;

// C = A·B, each entry summed from zero over k ascending (vnl_matrix operator*).
Matrix3f
Multiply(const Matrix3f & a, const Matrix3f & b);

// C = Aᵀ·B, that is a.transpose() * b.
Matrix3f
MultiplyTransposed(const Matrix3f & a, const Matrix3f & b);

// ‖A‖_F = sqrt(Σ a_ij²), the squares summed in float, row by row (fro_norm()).
float
FrobeniusNorm(const Matrix3f & a);

// A = V·diag(λ)·Vᵀ for symmetric A: eigenvalues ascending, unit eigenvectors in
// the columns of V, computed in double precision and rounded to float
// (vnl_symmetric_eigensystem<float>). Returns false when the routine does not
// converge (non-finite input); V and λ are then NaN.
bool
SymmetricEigenSystem(const Matrix3f & a, Matrix3f & v, float lambda[3]);

// V·diag(λ)·Vᵀ, formed as (V·diag(λ))·Vᵀ.
Matrix3f
RecomposeSymmetric(const Matrix3f & v, const float lambda[3]);

// The rotation part of J: with J = U·Σ·Vᵀ (vnl_svd<float>, zero-out tolerance
// 0), returns R = U·Vᵀ. A non-convergent decomposition yields NaN entries.
Matrix3f
PolarRotation(const Matrix3f & j);

// det A as vnl_qr<float>::determinant(): R₀₀·(−R₁₁)·(−R₂₂) of the Householder
// QR factorisation without pivoting.
float
QRDeterminant(const Matrix3f & a);

} // namespace vexa

#endif
