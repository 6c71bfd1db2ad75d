#ifndef vexa_ConjugateGradientSolver_h
#define vexa_ConjugateGradientSolver_h

#include "fem/IterativeSolver.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace vexa
{

// Preconditioned conjugate gradients for a symmetric positive definite system
// A x = b given as two products: y = A x and z = P r, the preconditioner. The
// iteration works in double precision; every inner product sums fixed blocks
// of entries and then the block sums in block order, so the result depends on
// the data only, never on the number of threads.
class ConjugateGradientSolver : public IterativeSolver
{
public:
  using Vector = std::vector<double>;
  // out = op(in), both of the system's length.
  using Operator = std::function<void(const double * in, double * out)>;

  struct Result
  {
    unsigned int iterations = 0;
    // |b - A x| / |b| of the returned x, from a fresh product.
    double relativeResidual = 0.0;
    // The residual of the recurrence reached the tolerance before the cap.
    bool converged = false;
    // p^T A p was not positive: the operator is not positive definite on the
    // search space (a singular or indefinite system). x is the last iterate.
    bool breakdown = false;
  };

  // A cap far above what a preconditioned solve of a brain mesh takes, so
  // that only a solve going nowhere reaches it.
  ConjugateGradientSolver()
    : IterativeSolver(10000)
  {
  }

  void
  SetTolerance(double tolerance)
  {
    m_Tolerance = tolerance;
  }
  double
  GetTolerance() const
  {
    return m_Tolerance;
  }
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_NumberOfThreads = threads;
  }

  // Iterates from the x given until |r| <= tolerance |b| or the cap. A zero b
  // gives x = 0 at once.
  Result
  Solve(const Operator & A, const Operator & preconditioner, const Vector & b, Vector & x) const;

  // sum_i a_i b_i in the fixed block order described above.
  double
  Dot(const double * a, const double * b, std::size_t n) const;

  // Entries summed per block before the block sums are added.
  static constexpr std::size_t BlockSize = 4096;

private:
  double       m_Tolerance = 1e-6;
  unsigned int m_NumberOfThreads = 1;
};

} // namespace vexa

#endif
