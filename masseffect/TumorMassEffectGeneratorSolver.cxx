// The elastic solves of a load step of TumorMassEffectGenerator on its
// stiffness operator: block Jacobi, then restarted GMRES.
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Progress.h"
#include "fem/BlockJacobiSolver.h"
#include "fem/GMRESSolver.h"
#include "masseffect/MassEffectConstants.h"

#include <cmath>
#include <stdexcept>

namespace vexa
{

// Rebuilds the stiffness operator only when it is not marked valid or its element count differs
// from the mesh. On reuse the thread count is still refreshed, since that setting may have changed
// since the build.
void
TumorMassEffectGenerator::UpdateElementStiffness()
{
  const unsigned int cells = this->GetNumberOfSimulationElements();
  // The count only catches a mesh of another size. A change of node positions, labels or
  // elasticity that keeps the count must clear m_StiffnessValid, or the old operator is used
  // again.
  if (m_StiffnessValid && m_Stiffness.GetNumberOfElements() == cells)
  {
    m_Stiffness.SetNumberOfThreads(this->ResolveThreads());
    return;
  }
  // Only the length is compared; labels of the right length are taken as current. Both solves
  // recompute them before they get here.
  if (m_Classes.elementLabels.GetSize() != cells)
  {
    this->ComputeElementLabels();
  }
  m_Stiffness.Build(
    *m_SimulationMesh,
    [this](unsigned int e) -> const float *
    {
      // Lends the matrix's own storage instead of a copy, so the elasticity matrices must stay in
      // place during the build. A label without elasticity gives null.
      const MatrixType * D = this->GetElasticityForLabel(m_Classes.elementLabels[e]);
      return D == nullptr ? nullptr : D->data_block();
    },
    this->ResolveThreads());
  m_Stiffness.SetInputSizeErrors({ "[TumorMassEffectGenerator::ProductKu] Invalid vector input" },
                                 { "[TumorMassEffectGenerator::ProductKuNoDiagonal] Invalid vector input" });
  m_StiffnessValid = true;
}

const ElasticOperator &
TumorMassEffectGenerator::GetElasticOperator()
{
  this->UpdateElementStiffness();
  return m_Stiffness;
}

// Makes each row finite and limits its length while keeping its direction. With a limit M, the row
// (0, 3M, 4M) has length 5M, is scaled by 0.2 and becomes (0, 0.6M, 0.8M).
void
TumorMassEffectGenerator::CleanDisplacement(MatrixType & displacement)
{
  for (unsigned int i = 0; i < displacement.rows(); ++i)
  {
    float * u = displacement[i];
    for (unsigned int k = 0; k < 3; ++k)
    {
      // Has to come before the length is taken: a NaN component would make the length NaN, the
      // comparison below false, and the row would pass unchanged.
      if (!std::isfinite(u[k]))
      {
        u[k] = 0.0f;
      }
    }
    const float length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    if (length > masseffect::MaximumDisplacement)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        u[k] *= masseffect::MaximumDisplacement / length;
      }
    }
  }
}

// Solves for the displacement with block Jacobi, then applies the node constraints, cleans the
// rows and smooths over the elements, in that order. Throws before changing anything if the forces
// are not one row of three per node.
void
TumorMassEffectGenerator::SolveDisplacement()
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  if (m_Forces.rows() != n || m_Forces.cols() != 3)
  {
    throw std::runtime_error("[TumorMassEffectGenerator::SolveDisplacement] The forces do not match the mesh");
  }
  this->ComputeElementLabels();
  std::vector<unsigned char> fixed(n, 0);
  for (unsigned int i = 0; i < n; ++i)
  {
    // Only FixedNode is held during the solve; the other node types are dealt with by
    // EnforceNodeTypes once the solver has returned.
    fixed[i] = m_Classes.nodeTypes[i] == FixedNode ? 1 : 0;
  }
  BlockJacobiSolver solver;
  solver.SetMaximumIterations(m_SolverIterations);
  solver.SetProgressLabel("elastic solver iteration");
  m_Displacement = solver.Solve(this->GetElasticOperator(), m_Forces, fixed);

  this->EnforceNodeTypes(m_Displacement);
  CleanDisplacement(m_Displacement);
  this->SmoothOverElements(m_Displacement.data_block(), 3);
}

// Improves the present displacement with GMRES rather than starting over, so a preceding
// SolveDisplacement serves as the initial guess. A displacement of the wrong shape is replaced by
// zeros.
void
TumorMassEffectGenerator::RefineDisplacement()
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  if (m_Forces.rows() != n || m_Forces.cols() != 3)
  {
    throw std::runtime_error("[TumorMassEffectGenerator::RefineDisplacement] The forces do not match the mesh");
  }
  if (m_Displacement.rows() != n || m_Displacement.cols() != 3)
  {
    m_Displacement.set_size(n, 3);
    m_Displacement.fill(0.0f);
  }
  this->ComputeElementLabels();
  // The solver sees the matrix as one flat vector, row after row: component k of node i is at 3i +
  // k, so component 1 of node 2 is entry 7.
  VectorType                        x(m_Displacement.data_block(), 3 * n);
  const VectorType                  b(m_Forces.data_block(), m_Forces.size());
  const ElasticOperator &           K = this->GetElasticOperator();
  const GMRESSolver::LinearOperator stiffness = [&K](const VectorType & v) { return K.Apply(v); };
  GMRESSolver                       gmres;
  gmres.SetKrylovSteps(masseffect::ElasticKrylovSteps);
  // Each pass restarts GMRES from the last x, and the loop always runs the full count. With a
  // count of zero the initial guess goes straight to the steps below.
  for (unsigned int iteration = 0; iteration < m_SolverIterations; ++iteration)
  {
    ShowProgressDetail("elastic solver iteration", iteration + 1, m_SolverIterations);
    x = gmres.Solve(stiffness, b, x);
  }
  m_Displacement.copy_in(x.data_block());
  // No mask of fixed nodes went into this solve, so the constraints are applied here, last, on
  // rows that are already finite and limited.
  CleanDisplacement(m_Displacement);
  this->EnforceNodeTypes(m_Displacement);
}

} // namespace vexa
