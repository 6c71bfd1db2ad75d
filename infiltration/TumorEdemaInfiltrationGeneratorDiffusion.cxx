// The implicit diffusion step of TumorEdemaInfiltrationGenerator: element
// tensors and the diffusion system made of them, the Jacobi first guess and
// the GMRES refinement, and the logistic reaction.
#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/ErrorLocations.h"
#include "common/Exception.h"
#include "common/Progress.h"
#include "fem/ConjugateGradientSolver.h"
#include "fem/GMRESSolver.h"
#include "fem/ImplicitDiffusionSystem.h"
#include "fem/JacobiDiffusionSolver.h"
#include "infiltration/InfiltrationConstants.h"

#include <itkNearestNeighborInterpolateImageFunction.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vexa
{

namespace
{

using LabelInterpolatorType = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>;

// The steady clock never runs backwards, so a change of the system time cannot distort or negate a
// phase time.
double
SecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// min(max(v, 0), 1), with NaN going to 0 so that the result always lies in
// the range.
inline float
ClampToUnit(float v)
{
  // A NaN fails the first comparison and so takes the 0 branch without a test of its own.
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// NaN, infinity and negative values go to 0, values above 1 to 1.
inline float
CleanConcentration(float v)
{
  // Positive infinity is caught here and becomes 0, whereas ClampToUnit would turn it into 1; a
  // diverged value thus does not count as full concentration.
  if (std::isnan(v) || std::isinf(v) || v < 0.0f)
  {
    return 0.0f;
  }
  return v > 1.0f ? 1.0f : v;
}

} // namespace

// Takes the label of the voxel nearest to each node. A node outside the label image keeps the 0
// the vector starts with. Each worker writes only the entries of its own index range, so the
// shared vector needs no lock.
std::vector<unsigned char>
TumorEdemaInfiltrationGenerator::SampleCurrentNodeLabels() const
{
  const unsigned int             n = this->GetNumberOfSimulationNodes();
  std::vector<unsigned char>     labels(n, 0);
  LabelInterpolatorType::Pointer interpolator = LabelInterpolatorType::New();
  interpolator->SetInputImage(m_CurrentLabels);
  const LinearTetrahedralMesh * mesh = m_SimulationMesh.get();
  ParallelFor(this->ResolveThreads(),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  const double *        x = mesh->GetNodeCoordinates(static_cast<unsigned int>(i));
                  itk::Point<double, 3> p;
                  p[0] = x[0];
                  p[1] = x[1];
                  p[2] = x[2];
                  if (interpolator->IsInsideBuffer(p))
                  {
                    labels[i] = static_cast<unsigned char>(interpolator->Evaluate(p));
                  }
                }
              });
  return labels;
}

// Votes over the four corner labels, where ids are positions in nodeLabels. The histogram is
// scratch space that the caller sizes to NumberOfLabelCodes; it is zeroed on entry, so one object
// can serve many elements in turn but not several threads at once.
unsigned char
TumorEdemaInfiltrationGenerator::MajorityLabel(const unsigned int *  ids,
                                               const unsigned char * nodeLabels,
                                               DynArray<int> &       histogram)
{
  for (unsigned int k = 0; k < NumberOfLabelCodes; ++k)
  {
    histogram[k] = 0;
  }
  // A code of 10 or more lies outside the histogram and raises its bounds error.
  for (unsigned int a = 0; a < 4; ++a)
  {
    histogram[nodeLabels[ids[a]]] += 1;
  }
  unsigned char label = 0;
  for (unsigned int k = 1; k < NumberOfLabelCodes; ++k)
  {
    // The strict comparison gives a tie to the smallest code: corners 2, 2, 5, 5 yield 2, and 0,
    // 0, 3, 3 yield 0.
    if (histogram[k] > histogram[label])
    {
      label = static_cast<unsigned char>(k);
    }
  }
  return label;
}

// White matter keeps the direction of the measured tensor, gray matter and the remaining tissues
// keep only its mean as an isotropic tensor, and the tumour takes a constant that does not depend
// on the tensor image. The image is therefore sampled only for tissues other than falx and tumour,
// once per element at the centroid.
TumorEdemaInfiltrationGenerator::Matrix3
TumorEdemaInfiltrationGenerator::TensorForTissue(unsigned int                e,
                                                 unsigned char               tissue,
                                                 const DTImageInterpolator & tensors) const
{
  Matrix3 T(0.0f);
  if (tissue != FalxLabel && tissue != TumorLabel)
  {
    const unsigned int * ids = m_SimulationMesh->GetElementNodeIds(e);
    float                centroid[3] = { 0.0f, 0.0f, 0.0f };
    for (unsigned int a = 0; a < 4; ++a)
    {
      const double * x = m_SimulationMesh->GetNodeCoordinates(ids[a]);
      for (unsigned int k = 0; k < 3; ++k)
      {
        centroid[k] += static_cast<float>(x[k]);
      }
    }
    const double  point[3] = { centroid[0] / 4.0f, centroid[1] / 4.0f, centroid[2] / 4.0f };
    const Matrix3 D = tensors.Evaluate(point).GetFixedMatrix();
    // A third of the trace is the mean diffusivity: diagonal entries 0.9, 0.6 and 0.3 give 0.6,
    // whatever the off-diagonal entries are.
    const float   md = (D(0, 0) + D(1, 1) + D(2, 2)) / 3.0f;
    if (tissue == WhiteMatterLabel)
    {
      T = D * m_WhiteMatterTensorMultiplier;
    }
    else if (tissue == GrayMatterLabel)
    {
      T.set_identity();
      T *= m_GrayMatterTensorMultiplier * md;
    }
    else
    {
      T.set_identity();
      T *= m_GrayMatterTensorMultiplier * md * infiltration::FluidDiffusivityScale;
    }
  }
  else if (tissue == TumorLabel)
  {
    T.set_identity();
    T *= m_WhiteMatterTensorMultiplier;
  }
  // The floor is added after the tissue cases and to all of them. A falx element, whose tensor is
  // still zero here, ends with exactly DiffusivityFloor times the identity.
  for (unsigned int k = 0; k < 3; ++k)
  {
    T(k, k) += infiltration::DiffusivityFloor;
  }
  return T;
}

// Computes one element on its own by the same sampling, vote and tissue rule as PrepareDiffusion,
// without touching the stored tensors. It builds new interpolators and a histogram on each call,
// so a pass over the whole mesh is much cheaper through PrepareDiffusion. An element that is not a
// tetrahedron gets the zero tensor.
TumorEdemaInfiltrationGenerator::Matrix3
TumorEdemaInfiltrationGenerator::ComputeElementTensor(unsigned int e) const
{
  if (!m_SimulationMesh->IsTetrahedron(e))
  {
    return Matrix3(0.0f);
  }
  LabelInterpolatorType::Pointer interpolator = LabelInterpolatorType::New();
  interpolator->SetInputImage(m_CurrentLabels);
  const unsigned int * ids = m_SimulationMesh->GetElementNodeIds(e);
  unsigned char        nodeLabels[4] = { 0, 0, 0, 0 };
  // MajorityLabel looks labels up through node ids; these identity ids let it read the four-entry
  // array here in place of one that covers the mesh.
  const unsigned int   local[4] = { 0, 1, 2, 3 };
  for (unsigned int a = 0; a < 4; ++a)
  {
    const double *        x = m_SimulationMesh->GetNodeCoordinates(ids[a]);
    itk::Point<double, 3> p;
    p[0] = x[0];
    p[1] = x[1];
    p[2] = x[2];
    if (interpolator->IsInsideBuffer(p))
    {
      nodeLabels[a] = static_cast<unsigned char>(interpolator->Evaluate(p));
    }
  }
  DynArray<int> histogram;
  histogram.Initialize(NumberOfLabelCodes, 0);
  DTImageInterpolator tensors;
  tensors.SetInputImage(m_CurrentDTImage);
  return this->TensorForTissue(e, MajorityLabel(local, nodeLabels, histogram), tensors);
}

// Samples node labels, votes a tissue per element, turns tissues into tensors and builds the
// diffusion system from them, each stage needing the complete result of the one before. It must
// run before InfiltrationUpdate or the operator getters, and again after the labels, the tensor
// image or the mesh change: CheckDiffusionPrepared passes only the node and element counts, so new
// labels on the same mesh do not trigger its error.
void
TumorEdemaInfiltrationGenerator::PrepareDiffusion()
{
  const unsigned int            cells = this->GetNumberOfSimulationElements();
  const LinearTetrahedralMesh * mesh = m_SimulationMesh.get();

  // The tissue of each element, in element order on this thread, so that a
  // label code outside the histogram raises its error as a plain loop would.
  const std::vector<unsigned char> nodeLabels = this->SampleCurrentNodeLabels();
  std::vector<unsigned char>       tissue(cells, 0);
  {
    DynArray<int> histogram;
    histogram.Initialize(NumberOfLabelCodes, 0);
    for (unsigned int e = 0; e < cells; ++e)
    {
      if (mesh->IsTetrahedron(e))
      {
        tissue[e] = MajorityLabel(mesh->GetElementNodeIds(e), nodeLabels.data(), histogram);
      }
    }
  }

  // Elements that are not tetrahedra are skipped below and keep this zero tensor, so the array
  // still has one entry per mesh element.
  m_ElementTensors.assign(cells, Matrix3(0.0f));
  DTImageInterpolator tensors;
  tensors.SetInputImage(m_CurrentDTImage);
  ParallelFor(this->ResolveThreads(),
              0,
              cells,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t element = begin; element < end; ++element)
                {
                  const unsigned int e = static_cast<unsigned int>(element);
                  if (mesh->IsTetrahedron(e))
                  {
                    m_ElementTensors[e] = this->TensorForTissue(e, tissue[e], tensors);
                  }
                }
              });
  m_Diffusion.Build(*mesh, m_ElementTensors, this->ResolveThreads());
  // Sets the message and source position to be reported when a vector of the wrong length reaches
  // the two products.
  m_Diffusion.SetInputSizeErrors({ "ProductDiffusion: invalid input size",
                                   ErrorLocations::ProductDiffusionInvalidSize.File,
                                   ErrorLocations::ProductDiffusionInvalidSize.Line },
                                 { "ProductDiffusionNoDiagonal: invalid input size",
                                   ErrorLocations::ProductDiffusionNoDiagonalInvalidSize.File,
                                   ErrorLocations::ProductDiffusionNoDiagonalInvalidSize.Line });
  // The assembled matrix belongs to the previous tensors. Emptying it makes the next conjugate
  // gradient solve assemble a new one; without this the solver would go on with the old tissue.
  m_DiffusionMatrix.Clear();
}

void
TumorEdemaInfiltrationGenerator::CheckDiffusionPrepared() const
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  const unsigned int cells = this->GetNumberOfSimulationElements();
  if (!m_Diffusion.IsBuiltFor(n, cells))
  {
    vexaExceptionMacro("The diffusion system was not prepared for the current mesh of " << cells << " elements and "
                                                                                        << n << " nodes");
  }
}

// Hands out a reference to the member, so a later PrepareDiffusion changes what the caller holds.
// The thread count is set on each call, which lets a setting changed after the preparation take
// effect.
const DiffusionOperator &
TumorEdemaInfiltrationGenerator::GetDiffusionOperator()
{
  this->CheckDiffusionPrepared();
  m_Diffusion.SetNumberOfThreads(this->ResolveThreads());
  return m_Diffusion;
}

// Combines the prepared diffusion with the present time step into x + dt M^-1 K x. An unprepared
// system throws in GetDiffusionOperator before anything is built.
ImplicitDiffusionOperator
TumorEdemaInfiltrationGenerator::GetImplicitDiffusionOperator()
{
  ImplicitDiffusionOperator implicit(this->GetDiffusionOperator(), m_TimeStep);
  implicit.SetInputSizeError({ "ImplicitDiffusion: invalid input",
                               ErrorLocations::ImplicitDiffusionInvalidInput.File,
                               ErrorLocations::ImplicitDiffusionInvalidInput.Line });
  return implicit;
}

// Solves the step from u, then cleans, holds the tumour and smooths, in that order. The tumour is
// not held again after the smoothing, so its nodes are not guaranteed to be 1 in the result;
// InfiltrationUpdate restores them after the reaction.
TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::JacobiDiffusion(const VectorType & u)
{
  JacobiDiffusionSolver solver;
  solver.SetMaximumIterations(m_InfiltrationSolverIterations);
  solver.SetProgressLabel("diffusion solver iteration");
  solver.SetInputSizeError({ "JacobiDiffusion: invalid input",
                             ErrorLocations::JacobiDiffusionInvalidInput.File,
                             ErrorLocations::JacobiDiffusionInvalidInput.Line });
  VectorType q = solver.Solve(this->GetDiffusionOperator(), m_TimeStep, u);
  // Cleaning comes before the smoothing because a single NaN would otherwise spread to the nodes
  // that share an element with it.
  for (unsigned int i = 0; i < q.size(); ++i)
  {
    q[i] = CleanConcentration(q[i]);
  }
  this->HoldTumorNodes(q);
  this->SmoothOverElements(q.data_block(), 1);
  return q;
}

// Sets the tumour nodes to full concentration as a fixed source. Indices beyond the end of u are
// skipped, and an empty node list leaves u unchanged.
void
TumorEdemaInfiltrationGenerator::HoldTumorNodes(VectorType & u) const
{
  for (unsigned int k = 0; k < m_TumorNodes.GetSize(); ++k)
  {
    const unsigned int i = m_TumorNodes[k];
    if (i < u.size())
    {
      u[i] = 1.0f;
    }
  }
}

// Solves in double precision and returns floats within [0, 1]. It relies on InfiltrationUpdate for
// the checks that the system is prepared and that u has one entry per node, and for holding the
// tumour nodes at 1 afterwards.
TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::SolveImplicitStepConjugateGradient(const VectorType & u)
{
  const auto         start = std::chrono::steady_clock::now();
  const unsigned int n = this->GetNumberOfSimulationNodes();
  const double       dt = m_TimeStep;
  const unsigned int threads = this->ResolveThreads();
  // The matrix is assembled at the first solve after PrepareDiffusion and reused by later steps.
  // The time step goes into the system below and not into the matrix, so changing it needs no new
  // assembly.
  if (m_DiffusionMatrix.Empty())
  {
    ImplicitDiffusionSystem::Assemble(m_Diffusion, m_DiffusionMatrix, threads);
  }
  const ImplicitDiffusionSystem     system(m_Diffusion, m_DiffusionMatrix, dt, threads);
  // Both callbacks capture the system by reference, so it has to stay alive until Solve returns.
  ConjugateGradientSolver::Operator A = [&](const double * x, double * y) { system.Apply(x, y); };
  ConjugateGradientSolver::Operator jacobi = [&](const double * r, double * z) { system.SolveDiagonal(r, z); };
  const std::vector<double>         b = system.RightHandSide(u);
  // The iteration starts from the current concentration, which is near the solution when one step
  // changes little.
  std::vector<double>               x(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    x[i] = u[i];
  }
  ConjugateGradientSolver solver;
  solver.SetProgressLabel("diffusion solver iteration");
  solver.SetTolerance(m_SolverTolerance);
  solver.SetMaximumIterations(m_SolverMaxIterations);
  solver.SetNumberOfThreads(threads);
  const ConjugateGradientSolver::Result result = solver.Solve(A, jacobi, b, x);

  // The time covers everything since entry, so the first solve after a preparation also counts the
  // matrix assembly. The record is stored before ReportSolve sees the outcome, and so is kept for
  // solves that did not converge too.
  SolveRecord record;
  record.iterations = result.iterations;
  record.relativeResidual = result.relativeResidual;
  record.seconds = SecondsSince(start);
  m_DiffusionSolves.push_back(record);
  ReportSolve("Diffusion", record, result.converged, result.breakdown, m_SolverMaxIterations);

  VectorType p(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    // Small overshoots of the iterative solution are cut off here: -1e-6 becomes 0 and 1.00001
    // becomes 1.
    p[i] = ClampToUnit(static_cast<float>(x[i]));
  }
  return p;
}

// Advances the concentration by one time step, diffusion first and the reaction on its result.
// m_Concentration stays untouched until the end because it is the right-hand side of the diffusion
// solve; an exception on the way therefore leaves the old state in place.
void
TumorEdemaInfiltrationGenerator::InfiltrationUpdate()
{
  this->CheckDiffusionPrepared();
  if (m_Concentration.size() != this->GetNumberOfSimulationNodes())
  {
    vexaExceptionMacro("Infiltration update: the concentration has "
                       << m_Concentration.size() << " entries for a mesh of " << this->GetNumberOfSimulationNodes()
                       << " nodes");
  }
  using Clock = std::chrono::steady_clock;
  auto               start = Clock::now();
  const unsigned int n = this->GetNumberOfSimulationNodes();
  VectorType         p;
  if (m_InfiltrationSolver == SolverMethod::ConjugateGradient)
  {
    p = this->SolveImplicitStepConjugateGradient(m_Concentration);
    // Conjugate gradient time is added to the gmres entry, so that entry holds the main solve of
    // whichever method is chosen.
    m_InfiltrationPhaseTimes.gmres += SecondsSince(start);
  }
  else
  {
    p = this->JacobiDiffusion(m_Concentration);
    m_InfiltrationPhaseTimes.jacobi += SecondsSince(start);

    // Restarted GMRES cycles on the implicit step from the Jacobi guess, on
    // the unclamped operator x + dt M^-1 K x: the Krylov basis vectors are
    // not concentrations, and clamping their images would make the operator
    // nonlinear. The iterate is brought back into [0, 1] once, with the
    // reaction below. This variant compares the squared residual estimate
    // with the tolerance.
    start = Clock::now();
    const ImplicitDiffusionOperator   implicit = this->GetImplicitDiffusionOperator();
    const GMRESSolver::LinearOperator implicitDiffusion = [&implicit](const VectorType & v)
    { return implicit.Apply(v); };
    GMRESSolver gmres;
    gmres.SetKrylovSteps(ImplicitKrylovSteps);
    gmres.SetCompareSquaredResidual(true);
    // Each cycle starts from the iterate of the last one against the same right-hand side, so the
    // cycles refine one time step and do not advance time. With zero iterations the Jacobi result
    // goes straight to the reaction.
    for (unsigned int iteration = 0; iteration < m_InfiltrationSolverIterations; ++iteration)
    {
      ShowProgressDetail("diffusion solver iteration", iteration + 1, m_InfiltrationSolverIterations);
      p = gmres.Solve(implicitDiffusion, m_Concentration, p);
    }
    m_InfiltrationPhaseTimes.gmres += SecondsSince(start);
  }

  // p <- p + rho dt p (1 - p), then back into [0, 1] with the tumour at 1.
  start = Clock::now();
  // Concentrations 0 and 1 are fixed points, so the reaction alone never starts growth at an empty
  // node. With rho dt = 0.1, 0.5 becomes 0.5 + 0.1 * 0.5 * 0.5 = 0.525, and an unclamped solver
  // value of 1.2 becomes 1.176 and is then cut to 1.
  for (unsigned int i = 0; i < n; ++i)
  {
    p[i] = CleanConcentration(p[i] + m_ReactionCoefficient * m_TimeStep * p[i] * (1.0f - p[i]));
  }
  // Neither solver branch guarantees 1 at the tumour nodes, so they are reset before the result
  // becomes the input of the next step.
  this->HoldTumorNodes(p);
  m_Concentration = p;
  m_InfiltrationPhaseTimes.reaction += SecondsSince(start);
}

} // namespace vexa
