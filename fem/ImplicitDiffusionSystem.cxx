/*
 * Supplies the pieces of a conjugate gradient solve: matrix product, preconditioner and right-hand
 * side. Assemble must have filled the matrix before Apply multiplies by it, and must run again
 * when K changes. Apply reads the mass afresh on each call, whereas the inverse diagonal is fixed
 * at construction, so a changed mass or diagonal needs a new system.
 */
#include "fem/ImplicitDiffusionSystem.h"

namespace vexa
{

void
ImplicitDiffusionSystem::Assemble(const DiffusionOperator & diffusion,
                                  SparseBlockMatrix<1> &    assembled,
                                  unsigned int              threads)
{
  const NodeRowTable & rows = diffusion.GetRows();
  // Entry e owns four consecutive slots in both tables, columns and values alike; entry 2 reads
  // slots 8 to 11.
  assembled.Assemble(
    diffusion.GetNumberOfNodes(),
    rows.offsets,
    [&](std::size_t entry) { return rows.columns.data() + 4 * entry; },
    [&](std::size_t entry, unsigned int b, unsigned int, unsigned int) { return rows.rows[4 * entry + b]; },
    threads);
}

ImplicitDiffusionSystem::ImplicitDiffusionSystem(const DiffusionOperator &    diffusion,
                                                 const SparseBlockMatrix<1> & assembled,
                                                 double                       timeStep,
                                                 unsigned int                 threads)
  : m_Diffusion(diffusion)
  , m_Assembled(assembled)
  , m_TimeStep(timeStep)
  , m_Threads(threads)
{
  const unsigned int         n = diffusion.GetNumberOfNodes();
  const std::vector<float> & mass = diffusion.GetLumpedMass();
  const std::vector<float> & diagonal = diffusion.GetDiagonal();
  m_InverseDiagonal.resize(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    // Mass 2, time step 0.5 and diagonal 4 give 1 / (2 + 2) = 0.25.
    m_InverseDiagonal[i] = 1.0 / (double(mass[i]) + timeStep * double(diagonal[i]));
  }
}

void
ImplicitDiffusionSystem::Apply(const double * x, double * y) const
{
  const std::vector<float> & mass = m_Diffusion.GetLumpedMass();
  const unsigned int         n = m_Diffusion.GetNumberOfNodes();
  // y first receives K x and the loop then still needs the original x, so the two arrays must not
  // overlap.
  m_Assembled.Multiply(x, y, m_Threads);
  for (unsigned int i = 0; i < n; ++i)
  {
    y[i] = mass[i] * x[i] + m_TimeStep * y[i];
  }
}

void
ImplicitDiffusionSystem::SolveDiagonal(const double * r, double * z) const
{
  for (std::size_t i = 0; i < m_InverseDiagonal.size(); ++i)
  {
    z[i] = m_InverseDiagonal[i] * r[i];
  }
}

std::vector<double>
ImplicitDiffusionSystem::RightHandSide(const DiffusionOperator::VectorType & u) const
{
  const std::vector<float> & mass = m_Diffusion.GetLumpedMass();
  // The length comes from u and is not compared with the node count, so u must not be longer than
  // the mass.
  std::vector<double>        b(u.size());
  for (unsigned int i = 0; i < u.size(); ++i)
  {
    b[i] = double(mass[i]) * u[i];
  }
  return b;
}

} // namespace vexa
