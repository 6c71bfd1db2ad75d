// The converged elastic solve of TumorMassEffectGenerator: preconditioned
// conjugate gradients on the stiffness system with the node constraints.
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Log.h"
#include "common/NamedChoice.h"
#include "common/VonMisesFisherDistribution.h"
#include "fem/BlockJacobiPreconditioner.h"
#include "fem/ConjugateGradientSolver.h"
#include "fem/ConstrainedElasticOperator.h"
#include "fem/SparseBlockMatrix.h"

#include <vnl/algo/vnl_symmetric_eigensystem.h>
#include <vnl/vnl_matrix_fixed.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace
{

unsigned int
FindRoot(std::vector<unsigned int> & parent, unsigned int i)
{
  while (parent[i] != i)
  {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Whether the constraints C_i (3 x 3, row-major) at the points r_i leave no
// rigid motion u_i = t + w x r_i free: the 6 x 6 matrix sum R_i^T C_i R_i,
// R_i = [I | -[r_i]x], is positive definite. The points are taken about
// their centroid and scaled to unit spread, so that one tolerance serves
// translations and rotations of any size.
bool
HoldsEveryRigidMotion(const std::vector<std::array<double, 3>> & points, const std::vector<std::array<double, 9>> & C)
{
  if (points.empty())
  {
    return false;
  }
  const double count = static_cast<double>(points.size());
  double       centre[3] = { 0.0, 0.0, 0.0 };
  for (const auto & r : points)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      centre[k] += r[k] / count;
    }
  }
  double spread = 0.0;
  for (const auto & r : points)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      spread += (r[k] - centre[k]) * (r[k] - centre[k]) / count;
    }
  }
  spread = spread > 0.0 ? std::sqrt(spread) : 1.0;
  vnl_matrix_fixed<double, 6, 6> G(0.0);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const double x = (points[i][0] - centre[0]) / spread, y = (points[i][1] - centre[1]) / spread,
                 z = (points[i][2] - centre[2]) / spread;
    const double R[3][6] = { { 1, 0, 0, 0, z, -y }, { 0, 1, 0, -z, 0, x }, { 0, 0, 1, y, -x, 0 } };
    double       CR[3][6];
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 6; ++c)
      {
        CR[r][c] = C[i][3 * r] * R[0][c] + C[i][3 * r + 1] * R[1][c] + C[i][3 * r + 2] * R[2][c];
      }
    }
    for (unsigned int a = 0; a < 6; ++a)
    {
      for (unsigned int b = 0; b < 6; ++b)
      {
        G(a, b) += R[0][a] * CR[0][b] + R[1][a] * CR[1][b] + R[2][a] * CR[2][b];
      }
    }
  }
  const vnl_symmetric_eigensystem<double> eigen(G.as_matrix());
  const double                            largest = eigen.get_eigenvalue(5);
  return largest > 0.0 && eigen.get_eigenvalue(0) > 1e-6 * largest;
}

} // namespace

bool
TumorMassEffectGenerator::ParseSolverMethod(const std::string & name, SolverMethod & method)
{
  return ParseNamedChoice(
    name, { { "jacobi-gmres", SolverMethod::JacobiGMRES }, { "cg", SolverMethod::ConjugateGradient } }, method);
}

void
TumorMassEffectGenerator::ReportSolve(const char *        system,
                                      const SolveRecord & record,
                                      bool                converged,
                                      bool                breakdown,
                                      unsigned int        cap)
{
  std::ostringstream message;
  message << "    " << system << " cg: " << record.iterations << " iterations, relative residual "
          << record.relativeResidual << "\n";
  Log * log = Log::GetInstance();
  log->WriteString(message.str());
  if (breakdown)
  {
    std::ostringstream warning;
    warning << ">->->- WARNING: " << system << " cg stopped after " << record.iterations
            << " iterations on a system that is not positive definite, relative residual " << record.relativeResidual
            << "\n";
    log->WriteString(warning.str());
  }
  else if (!converged)
  {
    std::ostringstream warning;
    warning << ">->->- WARNING: " << system << " cg reached its cap of " << cap << " iterations with relative residual "
            << record.relativeResidual << "\n";
    log->WriteString(warning.str());
  }
}

std::vector<unsigned char>
TumorMassEffectGenerator::FindHingedElements(std::vector<unsigned int> &        parts,
                                             const std::vector<unsigned char> & anchoredParts,
                                             const std::vector<double> &        projector) const
{
  const LinearTetrahedralMesh * mesh = m_SimulationMesh.get();
  const unsigned int            n = this->GetNumberOfSimulationNodes();
  const unsigned int            cells = this->GetNumberOfSimulationElements();
  std::vector<unsigned char>    hinged(cells, 0);
  auto                          candidate = [&](unsigned int e)
  {
    return mesh->IsTetrahedron(e) && m_Stiffness.HasStiffness(e) &&
           anchoredParts[FindRoot(parts, mesh->GetElementNodeIds(e)[0])];
  };

  // Rigid pieces: elements joined through shared faces.
  std::vector<std::pair<std::array<unsigned int, 3>, unsigned int>> faces;
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!candidate(e))
    {
      continue;
    }
    const unsigned int * ids = mesh->GetElementNodeIds(e);
    for (unsigned int skip = 0; skip < 4; ++skip)
    {
      std::array<unsigned int, 3> face;
      unsigned int                k = 0;
      for (unsigned int a = 0; a < 4; ++a)
      {
        if (a != skip)
        {
          face[k++] = ids[a];
        }
      }
      std::sort(face.begin(), face.end());
      faces.emplace_back(face, e);
    }
  }
  std::sort(faces.begin(), faces.end());
  std::vector<unsigned int> piece(cells);
  std::iota(piece.begin(), piece.end(), 0u);
  for (std::size_t f = 1; f < faces.size(); ++f)
  {
    if (faces[f].first == faces[f - 1].first)
    {
      const unsigned int a = FindRoot(piece, faces[f].second), b = FindRoot(piece, faces[f - 1].second);
      if (a != b)
      {
        piece[std::max(a, b)] = std::min(a, b);
      }
    }
  }

  // The nodes of each piece, pieces in the order of their first element.
  std::vector<std::pair<unsigned int, unsigned int>> pieceNodes; // (piece, node)
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (candidate(e))
    {
      const unsigned int * ids = mesh->GetElementNodeIds(e);
      for (unsigned int a = 0; a < 4; ++a)
      {
        pieceNodes.emplace_back(FindRoot(piece, e), ids[a]);
      }
    }
  }
  std::sort(pieceNodes.begin(), pieceNodes.end());
  pieceNodes.erase(std::unique(pieceNodes.begin(), pieceNodes.end()), pieceNodes.end());
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < pieceNodes.size(); ++k)
  {
    if (k == 0 || pieceNodes[k].first != pieceNodes[k - 1].first)
    {
      starts.push_back(k);
    }
  }
  starts.push_back(pieceNodes.size());

  // Held pieces spread until none more is held.
  const std::size_t                  pieces = starts.size() - 1;
  std::vector<unsigned char>         held(pieces, 0), heldNode(n, 0);
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<double, 9>> constraints;
  for (bool changed = true; changed;)
  {
    changed = false;
    for (std::size_t c = 0; c < pieces; ++c)
    {
      if (held[c])
      {
        continue;
      }
      points.clear();
      constraints.clear();
      for (std::size_t k = starts[c]; k < starts[c + 1]; ++k)
      {
        const unsigned int    i = pieceNodes[k].second;
        const double *        p = mesh->GetNodeCoordinates(i);
        const double *        P = projector.data() + 9 * std::size_t(i);
        std::array<double, 9> C;
        for (unsigned int m = 0; m < 9; ++m)
        {
          C[m] = heldNode[i] ? (m % 4 == 0 ? 1.0 : 0.0) : (m % 4 == 0 ? 1.0 : 0.0) - P[m];
        }
        points.push_back({ p[0], p[1], p[2] });
        constraints.push_back(C);
      }
      if (HoldsEveryRigidMotion(points, constraints))
      {
        held[c] = 1;
        changed = true;
        for (std::size_t k = starts[c]; k < starts[c + 1]; ++k)
        {
          heldNode[pieceNodes[k].second] = 1;
        }
      }
    }
  }
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (candidate(e))
    {
      const unsigned int root = FindRoot(piece, e);
      const std::size_t  c =
        std::lower_bound(pieceNodes.begin(), pieceNodes.end(), std::make_pair(root, 0u)) - pieceNodes.begin();
      const std::size_t index = std::upper_bound(starts.begin(), starts.end(), c) - starts.begin() - 1;
      hinged[e] = held[index] ? 0 : 1;
    }
  }
  return hinged;
}

void
TumorMassEffectGenerator::SolveDisplacementConjugateGradient()
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  if (m_Forces.rows() != n || m_Forces.cols() != 3)
  {
    throw std::runtime_error(
      "[TumorMassEffectGenerator::SolveDisplacementConjugateGradient] The forces do not match the mesh");
  }
  const auto start = std::chrono::steady_clock::now();
  this->ComputeElementLabels();
  this->UpdateElementStiffness();
  const LinearTetrahedralMesh * mesh = m_SimulationMesh.get();
  const unsigned int            cells = this->GetNumberOfSimulationElements();

  const unsigned int         threads = this->ResolveThreads();
  std::vector<unsigned char> stiff(n, 0);
  for (unsigned int i = 0; i < n; ++i)
  {
    stiff[i] = m_Stiffness.GetRows().offsets[i + 1] > m_Stiffness.GetRows().offsets[i] ? 1 : 0;
  }

  // The mesh ends where the tetrahedra of the brain end, mostly a little
  // inside the thin band of sliding nodes: a free node there would leave the
  // brain surface without traction and the tissue far too soft near it (a
  // pressurised cavity then moves the tissue twice too far next to the
  // surface). Such nodes slide along the surface like the band's.
  std::vector<unsigned char> onSurface(n, 0);
  for (const BoundaryFace & face : this->FindBoundaryFaces([](unsigned int) { return true; }))
  {
    for (unsigned int node : face.nodes)
    {
      onSurface[node] = 1;
    }
  }

  // The constraint of each node as a projector P_i onto its admissible
  // displacements: I for a free node, I - n n^T on the brain surface, 0 for
  // a fixed node.
  std::vector<double> projector(9 * std::size_t(n), 0.0);
  for (unsigned int i = 0; i < n; ++i)
  {
    double * P = projector.data() + 9 * std::size_t(i);
    if (m_Classes.nodeTypes[i] == FixedNode)
    {
      continue;
    }
    P[0] = P[4] = P[8] = 1.0;
    const bool sliding = m_Classes.nodeTypes[i] == SlidingNode || (m_Classes.nodeTypes[i] == FreeNode && onSurface[i]);
    double     gradient[3];
    if (sliding && this->EvaluateBrainDistanceGradient(mesh->GetNodeCoordinates(i), gradient))
    {
      const double length =
        std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
      for (unsigned int r = 0; r < 3; ++r)
      {
        for (unsigned int c = 0; c < 3; ++c)
        {
          P[3 * r + c] = length < 1e-20 ? 0.0 : P[3 * r + c] - gradient[r] * gradient[c] / (length * length);
        }
      }
    }
  }

  // Parts of the tissue joined by stiff elements. A part without a fixed or
  // sliding node can move as a rigid body, which makes K singular there; it
  // is held in place instead. Nodes of no stiff element (inside the fluid or
  // the tumour) have no equation at all and are interpolated afterwards.
  std::vector<unsigned int> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!mesh->IsTetrahedron(e) || !m_Stiffness.HasStiffness(e))
    {
      continue;
    }
    const unsigned int * ids = mesh->GetElementNodeIds(e);
    const unsigned int   root = FindRoot(parent, ids[0]);
    for (unsigned int a = 1; a < 4; ++a)
    {
      const unsigned int other = FindRoot(parent, ids[a]);
      if (other != root)
      {
        parent[other] = root;
      }
    }
  }
  std::vector<unsigned char> anchored(n, 0);
  for (unsigned int i = 0; i < n; ++i)
  {
    if (stiff[i] && (m_Classes.nodeTypes[i] == FixedNode || m_Classes.nodeTypes[i] == SlidingNode || onSurface[i]))
    {
      anchored[FindRoot(parent, i)] = 1;
    }
  }
  // Within an anchored part, tissue joined to the rest by a single edge or
  // node only (a sliver reaching into the fluid or the tumour) turns freely
  // about that hinge: K is singular there and the load on it drives the
  // iterates without bound. Rigid pieces are the elements joined by faces;
  // a piece is held when its own fixed and sliding nodes and the nodes it
  // shares with held pieces stop every rigid motion. Pieces never held
  // carry no load and take the harmonic fill of the voids.
  std::vector<unsigned char> hinged = this->FindHingedElements(parent, anchored, projector);
  // The rows of the hinged elements stay in the table and add nothing, which
  // spares a second copy of it.
  const NodeRowTable &       rows = m_Stiffness.GetRows();
  std::vector<unsigned char> skipped;
  const std::size_t          hingedCount = std::count(hinged.begin(), hinged.end(), 1);
  if (hingedCount > 0)
  {
    skipped.assign(rows.offsets[n], 0);
    unsigned int released = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
      bool kept = false;
      for (std::size_t entry = rows.offsets[i]; entry < rows.offsets[i + 1]; ++entry)
      {
        const unsigned int * ids = rows.columns.data() + 4 * entry;
        for (const unsigned int * it = mesh->GetNodeElementsBegin(i); it != mesh->GetNodeElementsEnd(i); ++it)
        {
          if (hinged[*it] && std::equal(ids, ids + 4, mesh->GetElementNodeIds(*it)))
          {
            skipped[entry] = 1;
            break;
          }
        }
        kept = kept || !skipped[entry];
      }
      if (stiff[i] && !kept)
      {
        stiff[i] = 0;
        ++released;
      }
    }
    std::ostringstream message;
    message << "    " << hingedCount << " elements hinged to the tissue by an edge or a node carry no load; "
            << released << " of their nodes follow the tissue around them\n";
    Log::GetInstance()->WriteString(message.str());
  }

  // K assembled by node pairs for the many products of the solve.
  SparseBlockMatrix<3> stiffness;
  stiffness.Assemble(
    n,
    rows.offsets,
    [&](std::size_t entry) { return rows.columns.data() + 4 * entry; },
    [&](std::size_t entry, unsigned int b, unsigned int r, unsigned int c)
    { return skipped.empty() || !skipped[entry] ? rows.rows[36 * entry + 12 * r + 3 * b + c] : 0.0f; },
    threads);

  std::vector<unsigned char> interpolated(n, 0);
  unsigned int               floatingNodes = 0, floatingParts = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    if (!stiff[i])
    {
      interpolated[i] = m_Classes.nodeTypes[i] != FixedNode;
      std::fill(projector.begin() + 9 * std::size_t(i), projector.begin() + 9 * std::size_t(i) + 9, 0.0);
      continue;
    }
    const unsigned int root = FindRoot(parent, i);
    if (!anchored[root])
    {
      ++floatingNodes;
      floatingParts += root == i ? 1 : 0;
      std::fill(projector.begin() + 9 * std::size_t(i), projector.begin() + 9 * std::size_t(i) + 9, 0.0);
    }
  }
  if (floatingNodes > 0)
  {
    std::ostringstream message;
    message << ">->->- WARNING: " << floatingNodes << " nodes in " << floatingParts
            << " parts of the tissue have no fixed or sliding node; they are held in place\n";
    Log::GetInstance()->WriteString(message.str());
  }

  // The constrained system, preconditioned by the inverses of its node blocks.
  const ConstrainedElasticOperator constrained(stiffness, projector, threads);
  BlockJacobiPreconditioner        preconditioner;
  preconditioner.SetBlocks(constrained.ComputeNodeBlocks());
  ConjugateGradientSolver::Operator A = [&](const double * x, double * y) { constrained.Apply(x, y); };
  ConjugateGradientSolver::Operator blockJacobi = [&](const double * r, double * z) { preconditioner.Solve(r, z); };
  const std::size_t                 N = 3 * std::size_t(n);
  std::vector<double>               forces(N), b(N);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      forces[3 * std::size_t(i) + k] = m_Forces(i, k);
    }
  }
  constrained.Project(forces.data(), b.data());
  std::vector<double>     x(N, 0.0);
  ConjugateGradientSolver solver;
  solver.SetProgressLabel("elastic solver iteration");
  solver.SetTolerance(m_SolverTolerance);
  solver.SetMaximumIterations(m_SolverMaxIterations);
  solver.SetNumberOfThreads(threads);
  const ConjugateGradientSolver::Result result = solver.Solve(A, blockJacobi, b, x);

  std::vector<double> u(N);
  constrained.Project(x.data(), u.data());
  m_Displacement.set_size(n, 3);
  unsigned int nonFinite = 0;
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      m_Displacement(i, k) = static_cast<float>(u[3 * std::size_t(i) + k]);
      nonFinite += std::isfinite(m_Displacement(i, k)) ? 0 : 1;
    }
  }

  // The nodes without an equation take the mean of their neighbours,
  // repeated until it settles: a harmonic fill of each void from the tissue
  // around it, so that the fluid and the tumour move with their walls.
  std::vector<unsigned int> voids;
  for (unsigned int i = 0; i < n; ++i)
  {
    if (interpolated[i])
    {
      voids.push_back(i);
    }
  }
  std::vector<float> next(3 * voids.size());
  for (unsigned int sweep = 0; sweep < 500 && !voids.empty(); ++sweep)
  {
    float largestChange = 0.0f;
    for (std::size_t v = 0; v < voids.size(); ++v)
    {
      const unsigned int i = voids[v];
      double             sum[3] = { 0.0, 0.0, 0.0 };
      unsigned int       count = 0;
      for (const unsigned int * it = mesh->GetNodeElementsBegin(i); it != mesh->GetNodeElementsEnd(i); ++it)
      {
        if (!mesh->IsTetrahedron(*it))
        {
          continue;
        }
        const unsigned int * ids = mesh->GetElementNodeIds(*it);
        for (unsigned int a = 0; a < 4; ++a)
        {
          if (ids[a] != i)
          {
            for (unsigned int k = 0; k < 3; ++k)
            {
              sum[k] += m_Displacement(ids[a], k);
            }
            ++count;
          }
        }
      }
      for (unsigned int k = 0; k < 3; ++k)
      {
        next[3 * v + k] = count > 0 ? static_cast<float>(sum[k] / count) : 0.0f;
        largestChange = std::max(largestChange, std::fabs(next[3 * v + k] - m_Displacement(i, k)));
      }
    }
    for (std::size_t v = 0; v < voids.size(); ++v)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        m_Displacement(voids[v], k) = next[3 * v + k];
      }
    }
    if (largestChange < 1e-4f)
    {
      break;
    }
  }

  SolveRecord record;
  record.iterations = result.iterations;
  record.relativeResidual = result.relativeResidual;
  record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m_ElasticSolves.push_back(record);
  ReportSolve("Elastic", record, result.converged, result.breakdown, m_SolverMaxIterations);
  if (nonFinite > 0)
  {
    std::ostringstream warning;
    warning << ">->->- WARNING: " << nonFinite << " displacement components were not finite and are set to 0\n";
    Log::GetInstance()->WriteString(warning.str());
  }
  CleanDisplacement(m_Displacement);
}

} // namespace vexa
