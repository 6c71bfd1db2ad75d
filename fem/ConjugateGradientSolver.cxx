#include "fem/ConjugateGradientSolver.h"

#include "common/ParallelFor.h"

#include <cmath>

namespace vexa
{

namespace
{

// Vectors shorter than this are handled on the calling thread: starting
// workers would cost more than the loop.
constexpr std::size_t ParallelLength = 1u << 18;

} // namespace

double
ConjugateGradientSolver::Dot(const double * a, const double * b, std::size_t n) const
{
  const std::size_t   blocks = (n + BlockSize - 1) / BlockSize;
  std::vector<double> partial(blocks, 0.0);
  auto                sumBlocks = [&](std::size_t first, std::size_t last, unsigned int)
  {
    for (std::size_t k = first; k < last; ++k)
    {
      const std::size_t begin = k * BlockSize;
      const std::size_t end = begin + BlockSize < n ? begin + BlockSize : n;
      double            s = 0.0;
      for (std::size_t i = begin; i < end; ++i)
      {
        s += a[i] * b[i];
      }
      partial[k] = s;
    }
  };
  if (n >= ParallelLength)
  {
    ParallelFor(m_NumberOfThreads, 0, blocks, sumBlocks);
  }
  else
  {
    sumBlocks(0, blocks, 0);
  }
  double sum = 0.0;
  for (double s : partial)
  {
    sum += s;
  }
  return sum;
}

ConjugateGradientSolver::Result
ConjugateGradientSolver::Solve(const Operator & A, const Operator & preconditioner, const Vector & b, Vector & x) const
{
  const std::size_t n = b.size();
  Result            result;
  x.resize(n, 0.0);
  const double bNorm = std::sqrt(this->Dot(b.data(), b.data(), n));
  if (bNorm == 0.0)
  {
    x.assign(n, 0.0);
    result.converged = true;
    return result;
  }

  // r = b - A x, z = P r, p = z; then per step
  //   alpha = (r.z) / (p.A p), x += alpha p, r -= alpha A p,
  //   z = P r, beta = (r.z)_new / (r.z)_old, p = z + beta p.
  Vector r(n), z(n), p(n), q(n);
  A(x.data(), q.data());
  for (std::size_t i = 0; i < n; ++i)
  {
    r[i] = b[i] - q[i];
  }
  const double target = m_Tolerance * bNorm;
  double       rNorm = std::sqrt(this->Dot(r.data(), r.data(), n));
  preconditioner(r.data(), z.data());
  p = z;
  double rz = this->Dot(r.data(), z.data(), n);
  while (rNorm > target && result.iterations < this->GetMaximumIterations())
  {
    A(p.data(), q.data());
    const double pq = this->Dot(p.data(), q.data(), n);
    if (!(pq > 0.0) || !(rz > 0.0))
    {
      result.breakdown = true;
      break;
    }
    const double alpha = rz / pq;
    for (std::size_t i = 0; i < n; ++i)
    {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
    }
    ++result.iterations;
    this->ShowIteration(result.iterations);
    rNorm = std::sqrt(this->Dot(r.data(), r.data(), n));
    if (rNorm <= target)
    {
      break;
    }
    preconditioner(r.data(), z.data());
    const double rzNext = this->Dot(r.data(), z.data(), n);
    const double beta = rzNext / rz;
    rz = rzNext;
    for (std::size_t i = 0; i < n; ++i)
    {
      p[i] = z[i] + beta * p[i];
    }
  }

  result.converged = !result.breakdown && rNorm <= target;
  // The recurrence drifts from the true residual over many steps; report the
  // one of the x returned.
  A(x.data(), q.data());
  for (std::size_t i = 0; i < n; ++i)
  {
    r[i] = b[i] - q[i];
  }
  result.relativeResidual = std::sqrt(this->Dot(r.data(), r.data(), n)) / bNorm;
  return result;
}

} // namespace vexa
