#ifndef vexa_GMRESSolver_h
#define vexa_GMRESSolver_h

#include <vnl/vnl_vector.h>

#include <functional>

namespace vexa
{

// One restart cycle of GMRES in single precision: Arnoldi with modified
// Gram-Schmidt and one least-squares solve per Krylov step. A fixed number of
// cycles is a fixed amount of work, which is how the load steps use it.
class GMRESSolver
{
public:
  using VectorType = vnl_vector<float>;
  // y = A x on global vectors; A need not be linear (a clamped operator is
  // used as it is).
  using LinearOperator = std::function<VectorType(const VectorType &)>;

  // Krylov steps per cycle.
  void
  SetKrylovSteps(unsigned int steps)
  {
    m_KrylovSteps = steps;
  }
  unsigned int
  GetKrylovSteps() const
  {
    return m_KrylovSteps;
  }
  // The cycle stops once the residual estimate, or with this set its square,
  // is at most the tolerance times |b|.
  void
  SetCompareSquaredResidual(bool squared)
  {
    m_CompareSquaredResidual = squared;
  }
  bool
  GetCompareSquaredResidual() const
  {
    return m_CompareSquaredResidual;
  }

  // The iterate after one cycle for A x = b from x0; x0 itself when its
  // residual already meets the tolerance.
  VectorType
  Solve(const LinearOperator & A, const VectorType & b, const VectorType & x0) const;

  // Relative to |b|.
  static constexpr float Tolerance = 1e-4f;
  // An x0 shorter than this counts as zero and costs no product.
  static constexpr float ZeroStartNorm = 1e-10f;

private:
  unsigned int m_KrylovSteps = 5;
  bool         m_CompareSquaredResidual = false;
};

} // namespace vexa

#endif
