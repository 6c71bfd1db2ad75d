// The implicit diffusion step of TumorEdemaInfiltrationGenerator: element
// tensors, lumped masses and the diagonal of K, the lock-free products with K,
// the Jacobi first guess and the GMRES refinement, and the logistic reaction.
#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/Exception.h"
#include "common/Progress.h"
#include "fem/ConjugateGradientSolver.h"

#include <itkNearestNeighborInterpolateImageFunction.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vexa
{

namespace
{

using LabelInterpolatorType = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>;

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
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// NaN, infinity and negative values go to 0, values above 1 to 1.
inline float
CleanConcentration(float v)
{
  if (std::isnan(v) || std::isinf(v) || v < 0.0f)
  {
    return 0.0f;
  }
  return v > 1.0f ? 1.0f : v;
}

// The shape-function gradients of a tetrahedron: row a of the first three
// columns of its inverse coordinate matrix.
inline void
CopyShapeGradients(const float * A, float g[4][3])
{
  for (unsigned int a = 0; a < 4; ++a)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      g[a][k] = A[4 * a + k];
    }
  }
}

} // namespace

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
    if (histogram[k] > histogram[label])
    {
      label = static_cast<unsigned char>(k);
    }
  }
  return label;
}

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
      T *= m_GrayMatterTensorMultiplier * md * 0.01f;
    }
  }
  else if (tissue == TumorLabel)
  {
    T.set_identity();
    T *= m_WhiteMatterTensorMultiplier;
  }
  // Falx conducts only through this floor.
  for (unsigned int k = 0; k < 3; ++k)
  {
    T(k, k) += 1e-4f;
  }
  return T;
}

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

void
TumorEdemaInfiltrationGenerator::PrepareDiffusion()
{
  const unsigned int            n = this->GetNumberOfSimulationNodes();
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

  // Element tensors and couplings K_ab = (g_b . T g_a) V. Cached, and copied
  // into node rows below, because the products would otherwise rebuild the 16
  // couplings of every element each time (bench/InfiltrationBench, standard
  // phantom: 6 times as fast, for 192 bytes per element).
  m_ElementTensors.assign(cells, Matrix3(0.0f));
  m_ElementCouplings.assign(16 * std::size_t(cells), 0.0f);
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
                  if (!mesh->IsTetrahedron(e))
                  {
                    continue;
                  }
                  const Matrix3 T = this->TensorForTissue(e, tissue[e], tensors);
                  m_ElementTensors[e] = T;
                  float g[4][3];
                  CopyShapeGradients(mesh->GetElementMatrixData(e), g);
                  const float V = mesh->GetElementVolumeData(e);
                  float *     K = m_ElementCouplings.data() + 16 * element;
                  for (unsigned int a = 0; a < 4; ++a)
                  {
                    float t[3];
                    for (unsigned int r = 0; r < 3; ++r)
                    {
                      t[r] = T(r, 0) * g[a][0] + T(r, 1) * g[a][1] + T(r, 2) * g[a][2];
                    }
                    for (unsigned int b = 0; b < 4; ++b)
                    {
                      K[4 * a + b] = (g[b][0] * t[0] + g[b][1] * t[1] + g[b][2] * t[2]) * V;
                    }
                  }
                }
              });

  // m_i = 1e-10 + sum_{e ∋ i} V_e / 4 and K_ii = 1e-10 + sum_{e ∋ i} K^e_aa,
  // gathered per node in ascending element order.
  std::vector<float> sums(2 * std::size_t(n), 0.0f);
  this->GatherElementRows(2,
                          sums.data(),
                          [&](unsigned int e, unsigned int a, const unsigned int *, float * s)
                          {
                            s[0] += mesh->GetElementVolumeData(e) * 0.25f;
                            s[1] += m_ElementCouplings[16 * std::size_t(e) + 5 * a];
                          });
  this->BuildNodeRowTable(
    m_CouplingRows,
    4,
    [](unsigned int) { return true; },
    [this](unsigned int e, unsigned int a) { return m_ElementCouplings.data() + 16 * std::size_t(e) + 4 * a; });
  m_DiffusionMatrix.Clear();
  m_LumpedMass.resize(n);
  m_Diagonal.resize(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    m_LumpedMass[i] = sums[2 * i] + 1e-10f;
    m_Diagonal[i] = sums[2 * i + 1] + 1e-10f;
  }
}

void
TumorEdemaInfiltrationGenerator::CheckDiffusionPrepared() const
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  const unsigned int cells = this->GetNumberOfSimulationElements();
  if (m_ElementCouplings.size() != 16 * std::size_t(cells) || m_CouplingRows.offsets.size() != std::size_t(n) + 1 ||
      m_LumpedMass.size() != n || m_Diagonal.size() != n)
  {
    vexaExceptionMacro("The diffusion system was not prepared for the current mesh of " << cells << " elements and "
                                                                                        << n << " nodes");
  }
}

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::MultiplyDiffusion(const VectorType & x, bool withDiagonal)
{
  this->CheckDiffusionPrepared();
  const unsigned int n = this->GetNumberOfSimulationNodes();
  VectorType         y(n, 0.0f);
  const float *      xd = x.data_block();
  float *            yd = y.data_block();
  // y_i = sum_{e ∋ i} sum_b K^e_ab x_{id_b}, with a the local position of i in e;
  // without the diagonal the pairs of a node with itself are left out.
  this->ForEachNodeRows(m_CouplingRows,
                        [&](std::size_t i, std::size_t first, std::size_t last)
                        {
                          float sum = 0.0f;
                          for (std::size_t entry = first; entry < last; ++entry)
                          {
                            const float *        K = m_CouplingRows.rows.data() + 4 * entry;
                            const unsigned int * ids = m_CouplingRows.columns.data() + 4 * entry;
                            for (unsigned int b = 0; b < 4; ++b)
                            {
                              if (!withDiagonal && ids[b] == i)
                              {
                                continue;
                              }
                              sum += K[b] * xd[ids[b]];
                            }
                          }
                          yd[i] = sum;
                        });
  return y;
}

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::ProductDiffusion(const VectorType & x)
{
  if (x.size() != this->GetNumberOfSimulationNodes())
  {
    vexaExceptionAtMacro("kelvane/TumorEdemaInfiltrationGenerator", 488, "ProductDiffusion: invalid input size");
  }
  return this->MultiplyDiffusion(x, true);
}

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::ProductDiffusionNoDiagonal(const VectorType & x)
{
  if (x.size() != this->GetNumberOfSimulationNodes())
  {
    vexaExceptionAtMacro(
      "kelvane/TumorEdemaInfiltrationGenerator", 523, "ProductDiffusionNoDiagonal: invalid input size");
  }
  return this->MultiplyDiffusion(x, false);
}

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::ImplicitDiffusion(const VectorType & x)
{
  if (x.size() != this->GetNumberOfSimulationNodes())
  {
    vexaExceptionAtMacro("kelvane/TumorEdemaInfiltrationGenerator", 841, "ImplicitDiffusion: invalid input");
  }
  VectorType y = this->ImplicitDiffusionOperator(x);
  for (unsigned int i = 0; i < y.size(); ++i)
  {
    y[i] = ClampToUnit(y[i]);
  }
  return y;
}

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::ImplicitDiffusionOperator(const VectorType & x)
{
  // y = x + dt M^-1 K x: (M + dt K) p = M u divided by M row by row.
  VectorType         y = this->ProductDiffusion(x);
  const unsigned int n = x.size();
  for (unsigned int i = 0; i < n; ++i)
  {
    y[i] = x[i] + m_TimeStep * y[i] / m_LumpedMass[i];
  }
  return y;
}

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::JacobiDiffusion(const VectorType & u)
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  if (u.size() != n)
  {
    vexaExceptionAtMacro("kelvane/TumorEdemaInfiltrationGenerator", 633, "JacobiDiffusion: invalid input");
  }
  // Jacobi for (M + dt K) p = M u, divided by M row by row:
  //   r_i = (u_i - dt e_i / m_i) / (K_ii / m_i dt + 1),  e = (K - diag K) q.
  VectorType q = u;
  for (unsigned int iteration = 1; iteration <= m_InfiltrationSolverIterations; ++iteration)
  {
    ShowProgressDetail("diffusion solver iteration", iteration, m_InfiltrationSolverIterations);
    const VectorType e = this->ProductDiffusionNoDiagonal(q);
    float            largestChange = 0.0f;
    for (unsigned int i = 0; i < n; ++i)
    {
      const float m = m_LumpedMass[i];
      const float r = (u[i] - m_TimeStep * e[i] / m) / (m_Diagonal[i] / m * m_TimeStep + 1.0f);
      largestChange = std::max(largestChange, std::fabs(r - q[i]));
      q[i] = r;
    }
    if (largestChange < 1e-8f)
    {
      break;
    }
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    q[i] = CleanConcentration(q[i]);
  }
  this->HoldTumorNodes(q);
  this->SmoothOverElements(q.data_block(), 1);
  return q;
}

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

TumorEdemaInfiltrationGenerator::VectorType
TumorEdemaInfiltrationGenerator::SolveImplicitStepConjugateGradient(const VectorType & u)
{
  const auto         start = std::chrono::steady_clock::now();
  const unsigned int n = this->GetNumberOfSimulationNodes();
  const double       dt = m_TimeStep;
  const unsigned int threads = this->ResolveThreads();
  if (m_DiffusionMatrix.Empty())
  {
    const NodeRowTable & rows = m_CouplingRows;
    m_DiffusionMatrix.Assemble(
      n,
      rows.offsets,
      [&](std::size_t entry) { return rows.columns.data() + 4 * entry; },
      [&](std::size_t entry, unsigned int b, unsigned int, unsigned int) { return rows.rows[4 * entry + b]; },
      threads);
  }
  // (M + dt K) p = M u with the lumped mass M: symmetric positive definite,
  // preconditioned by its diagonal m_i + dt K_ii.
  ConjugateGradientSolver::Operator A = [&](const double * x, double * y)
  {
    m_DiffusionMatrix.Multiply(x, y, threads);
    for (unsigned int i = 0; i < n; ++i)
    {
      y[i] = m_LumpedMass[i] * x[i] + dt * y[i];
    }
  };
  std::vector<double> inverseDiagonal(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    inverseDiagonal[i] = 1.0 / (double(m_LumpedMass[i]) + dt * double(m_Diagonal[i]));
  }
  ConjugateGradientSolver::Operator jacobi = [&](const double * r, double * z)
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      z[i] = inverseDiagonal[i] * r[i];
    }
  };
  std::vector<double> b(n), x(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    b[i] = double(m_LumpedMass[i]) * u[i];
    x[i] = u[i];
  }
  ConjugateGradientSolver solver;
  solver.SetProgressLabel("diffusion solver iteration");
  solver.SetTolerance(m_SolverTolerance);
  solver.SetMaximumIterations(m_SolverMaxIterations);
  solver.SetNumberOfThreads(threads);
  const ConjugateGradientSolver::Result result = solver.Solve(A, jacobi, b, x);

  SolveRecord record;
  record.iterations = result.iterations;
  record.relativeResidual = result.relativeResidual;
  record.seconds = SecondsSince(start);
  m_DiffusionSolves.push_back(record);
  ReportSolve("Diffusion", record, result.converged, result.breakdown, m_SolverMaxIterations);

  VectorType p(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    p[i] = ClampToUnit(static_cast<float>(x[i]));
  }
  return p;
}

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
    m_InfiltrationPhaseTimes.gmres += SecondsSince(start);
  }
  else
  {
    p = this->JacobiDiffusion(m_Concentration);
    m_InfiltrationPhaseTimes.jacobi += SecondsSince(start);

  // Restarted GMRES cycles of 5 steps on the implicit step from the Jacobi
  // guess, with ImplicitDiffusion itself as the operator: its clamp to [0, 1]
  // applies to the images of the Krylov basis vectors too, which makes the
  // operator nonlinear. The diffusion variant compares the squared residual
  // estimate with the tolerance.
    start = Clock::now();
    const LinearOperator implicitDiffusion = [this](const VectorType & v)
    { return this->ImplicitDiffusionOperator(v); };
    for (unsigned int iteration = 0; iteration < m_InfiltrationSolverIterations; ++iteration)
    {
      ShowProgressDetail("diffusion solver iteration", iteration + 1, m_InfiltrationSolverIterations);
      p = this->GMRES(p, m_Concentration, ImplicitKrylovSteps, implicitDiffusion, true);
    }
    m_InfiltrationPhaseTimes.gmres += SecondsSince(start);
  }

  // p <- p + rho dt p (1 - p), then back into [0, 1] with the tumour at 1.
  start = Clock::now();
  for (unsigned int i = 0; i < n; ++i)
  {
    p[i] = CleanConcentration(p[i] + m_ReactionCoefficient * m_TimeStep * p[i] * (1.0f - p[i]));
  }
  this->HoldTumorNodes(p);
  m_Concentration = p;
  m_InfiltrationPhaseTimes.reaction += SecondsSince(start);
}

} // namespace vexa
