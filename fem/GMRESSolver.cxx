/*
 * Grows a basis by one product with A per step, and solves a small least-squares problem after
 * each. That problem also yields the residual estimate rho, so the stopping test costs no further
 * product. Only after the loop are the basis and the last y combined into x.
 */
#include "fem/GMRESSolver.h"

#include <vnl/algo/vnl_qr.h>
#include <vnl/vnl_matrix.h>

#include <vector>

namespace vexa
{

GMRESSolver::VectorType
GMRESSolver::Solve(const LinearOperator & A, const VectorType & b, const VectorType & x0) const
{
  using MatrixType = vnl_matrix<float>;
  const unsigned int m = m_KrylovSteps;
  // A V_k = V_{k+1} H_k, and the update x = x0 + V_k y with y minimising
  // |beta e_1 - H_k y|. Krylov vectors are numbered from 1.
  VectorType r = b;
  if (x0.magnitude() >= ZeroStartNorm)
  {
    r = b - A(x0);
  }
  const float beta = r.magnitude();
  const float tolerance = Tolerance * b.magnitude();

  MatrixType              H(m + 2, m + 2, 0.0f);
  std::vector<VectorType> V(m + 2);
  // For beta 0 this divides by zero, but the loop is then skipped and V[1] goes unread.
  V[1] = r / beta;

  unsigned int k = 0;
  VectorType   y;
  if (beta > tolerance)
  {
    while (k < m)
    {
      ++k;
      V[k + 1] = A(V[k]);
      for (unsigned int j = 1; j <= k; ++j)
      {
        // Uses the vector already reduced by V[1] to V[j - 1], so subtraction must stay inside
        // this loop.
        H(j, k) = dot_product(V[k + 1], V[j]);
        V[k + 1] -= H(j, k) * V[j];
      }
      H(k + 1, k) = V[k + 1].magnitude();
      if (H(k + 1, k) != 0.0f)
      {
        V[k + 1] /= H(k + 1, k);
      }

      // Shifts H to indices from 0; k = 2 gives a 3 x 2 block.
      MatrixType block(k + 1, k);
      for (unsigned int i = 0; i <= k; ++i)
      {
        for (unsigned int j = 0; j < k; ++j)
        {
          block(i, j) = H(i + 1, j + 1);
        }
      }
      VectorType e(k + 1, 0.0f);
      e[0] = beta;
      y = vnl_qr<float>(block).solve(e);
      const float rho = (e - block * y).magnitude();
      if ((m_CompareSquaredResidual ? rho * rho : rho) <= tolerance)
      {
        break;
      }
    }
  }

  VectorType x = x0;
  for (unsigned int j = 1; j <= k; ++j)
  {
    x += y[j - 1] * V[j];
  }
  return x;
}

} // namespace vexa
