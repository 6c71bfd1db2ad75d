#ifndef vexa_TumorMassEffectGenerator_h
#define vexa_TumorMassEffectGenerator_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "common/ParallelFor.h"
#include "fem/LinearTetrahedralMesh.h"
#include "masseffect/DomainMeshPoints.h"
#include "masseffect/MassEffectConstants.h"

#include <itkPoint.h>
#include <vnl/vnl_cross.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>
#include <vnl/vnl_vector_fixed.h>
#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class vtkPointLocator;
class vtkPoints;
class vtkUnstructuredGrid;

namespace vexa
{

class DistanceMapSpline;

// The mass effect of a growing tumour: brain tissue as a linear elastic solid on
// linear tetrahedra, loaded by a pressure on the tumour surface and solved in
// damped load steps. Each step's nodal displacement becomes a voxel field that
// is accumulated into a deformation field (healthy to deformed anatomy, for a
// backward warp) and its inverse (the forward displacement of tissue).
//
// The infiltration generator derives from this class: it replaces the mesh
// building and the loads and reuses the classification, the solver, the
// lock-free element products and the field accumulation.
class TumorMassEffectGenerator
{
public:
  // Label codes of the label image.
  enum Label : unsigned char
  {
    OutsideLabel = 0,
    WhiteMatterLabel = 1,
    GrayMatterLabel = 2,
    FluidLabel = 3,
    FalxLabel = 4,
    TumorLabel = 5,
    ThirdMaterialLabel = 9
  };
  static constexpr unsigned int NumberOfLabelCodes = 10;

  // Node types of the simulation mesh.
  enum NodeType : int
  {
    FreeNode = 0,
    SlidingNode = 1,
    FixedNode = 2,
    TumorBoundaryNode = 3
  };

  // Three node ids ordered so that (pb - pa) x (pc - pa) points out of the tumour.
  struct TumorFace
  {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
  };
  // A face of a tetrahedron by its sorted node ids, with its element and the
  // local position of the node it leaves out.
  struct BoundaryFace
  {
    std::array<unsigned int, 3> nodes;
    unsigned int                element;
    unsigned int                opposite;
  };

  using VectorType = vnl_vector<float>;
  using MatrixType = vnl_matrix<float>;
  using Point3 = vnl_vector_fixed<float, 3>;
  // A linear operator y = A x on global vectors, as GMRES applies it.
  using LinearOperator = std::function<VectorType(const VectorType &)>;

  TumorMassEffectGenerator();
  virtual ~TumorMassEffectGenerator();
  TumorMassEffectGenerator(const TumorMassEffectGenerator &) = delete;
  TumorMassEffectGenerator &
  operator=(const TumorMassEffectGenerator &) = delete;

  // The isotropic elasticity matrix in Voigt order (xx, yy, zz, xy, xz, yz)
  // with engineering shear strains; nu is clamped to [0, 0.499999], E to >= 1e-20.
  static MatrixType
  ComputeElasticityMatrix(float youngModulus, float poissonRatio);

  // Moduli and pressure in MPa, lengths in mm.
  void
  SetBrainElasticity(float youngModulus, float poissonRatio);
  void
  SetFalxElasticity(float youngModulus, float poissonRatio);
  void
  SetKappa(float kappa)
  {
    m_Loads.kappa = kappa;
  }
  void
  SetDamping(float damping)
  {
    m_Loads.damping = damping;
  }
  void
  SetIterations(unsigned int iterations)
  {
    m_Loads.iterations = iterations;
  }
  void
  SetInitialPressure(float pressure)
  {
    m_Loads.pressure = pressure;
  }
  void
  SetQHullFlag(bool flag)
  {
    m_MeshSource.qhull = flag;
  }
  void
  SetSolverIterations(unsigned int iterations)
  {
    m_SolverIterations = iterations;
  }
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_NumberOfThreads = threads;
  }
  // The linear solvers: block Jacobi then restarted GMRES cycles (a fixed
  // amount of work), or preconditioned conjugate gradients to a relative
  // residual.
  enum class SolverMethod
  {
    JacobiGMRES,
    ConjugateGradient
  };
  // "jacobi-gmres" or "cg" in any letter case; false for any other name.
  static bool
  ParseSolverMethod(const std::string & name, SolverMethod & method);
  void
  SetDeformationSolver(SolverMethod method)
  {
    m_DeformationSolver = method;
  }
  SolverMethod
  GetDeformationSolver() const
  {
    return m_DeformationSolver;
  }
  // Relative residual and iteration cap of the conjugate-gradient solves.
  void
  SetSolverTolerance(double tolerance)
  {
    m_SolverTolerance = tolerance;
  }
  void
  SetSolverMaxIterations(unsigned int iterations)
  {
    m_SolverMaxIterations = iterations;
  }
  // One conjugate-gradient solve of a run, for logs and benchmarks.
  struct SolveRecord
  {
    unsigned int iterations = 0;
    double       relativeResidual = 0.0;
    double       seconds = 0.0;
  };
  const std::vector<SolveRecord> &
  GetElasticSolves() const
  {
    return m_ElasticSolves;
  }
  // Stores the labels and computes the brain distance map at once.
  void
  SetLabelImage(LabelImageType * labels);
  void
  SetInitialMesh(vtkUnstructuredGrid * mesh);

  float
  GetKappa() const
  {
    return m_Loads.kappa;
  }
  float
  GetDamping() const
  {
    return m_Loads.damping;
  }
  unsigned int
  GetIterations() const
  {
    return m_Loads.iterations;
  }
  float
  GetPressure() const
  {
    return m_Loads.pressure;
  }
  bool
  GetQHullFlag() const
  {
    return m_MeshSource.qhull;
  }
  unsigned int
  GetSolverIterations() const
  {
    return m_SolverIterations;
  }
  unsigned int
  GetNumberOfThreads() const
  {
    return m_NumberOfThreads;
  }
  const MatrixType &
  GetBrainElasticity() const
  {
    return m_BrainElasticity;
  }
  const MatrixType &
  GetFalxElasticity() const
  {
    return m_FalxElasticity;
  }
  const MatrixType &
  GetThirdElasticity() const
  {
    return m_ThirdElasticity;
  }
  LabelImageType *
  GetLabelImage() const
  {
    return m_LabelImage;
  }
  FloatImageType *
  GetBrainDistanceMap() const
  {
    return m_BrainDistanceMap;
  }

  // Runs the load steps; raises when the label image or the initial mesh is missing.
  void
  ComputeDeformation();

  DisplacementFieldType *
  GetDeformation() const
  {
    return m_DeformationField;
  }
  DisplacementFieldType *
  GetInverseDeformation() const
  {
    return m_InverseDeformationField;
  }
  // After the run only the mesh's grid is meaningful (its element data are cleared).
  LinearTetrahedralMesh *
  GetMesh() const
  {
    return m_SimulationMesh.get();
  }

  // The labels warped backward through a displacement field with nearest
  // neighbour interpolation (0 beyond the image), on the labels' grid: the
  // label warp of warp/DisplacementFields.h, for the stages.
  static LabelImageType::Pointer
  WarpLabels(const LabelImageType * labels, const DisplacementFieldType * deformation);

  // Seconds spent in each phase of the last ComputeDeformation, summed over the
  // load steps; for benchmarks and progress reports.
  struct PhaseTimes
  {
    double distanceMaps = 0;
    double meshBuild = 0;
    double classification = 0;
    double forces = 0;
    double jacobi = 0;
    double gmres = 0;
    double rasterization = 0;
    double fieldUpdate = 0;
    double remesh = 0;
  };
  const PhaseTimes &
  GetPhaseTimes() const
  {
    return m_PhaseTimes;
  }

protected:
  // The steps of ComputeDeformation that derived generators replace. These
  // and the meshing steps below keep what MassEffectMesh and MassEffectLoads
  // compute as the generator's state.
  virtual void
  BuildSimulationMesh();
  virtual void
  ClassifyNodes();
  virtual void
  ComputeForces(MatrixType & forces);

  void
  ComputeTumorCenters();
  void
  ComputeElementLabels();

  // The opening of a run: the tumour centres, the simulation mesh over the
  // domain mesh and the node classes, their seconds added to the two
  // counters.
  void
  BuildAndClassifyMesh(double & meshBuild, double & classification);
  // No displacement yet, neither at the nodes nor in the deformation fields.
  void
  ResetDeformation();
  // A field on the label image's grid, zero-filled when asked.
  DisplacementFieldType::Pointer
  MakeFieldOnLabelGrid(bool zero) const;

  // One load step: the forces, the elastic solve, the step's voxel field in
  // stepField, its accumulation into the deformation fields and the remesh;
  // their seconds are added to the load-step phases of times.
  void
  ApplyLoadStep(DisplacementFieldType * stepField, PhaseTimes & times);

  // y = K x and y = (K - node-diagonal blocks) x, x of length 3n; throw
  // std::runtime_error for a vector of another length.
  VectorType
  ProductKu(const VectorType & x);
  VectorType
  ProductKuNoDiagonal(const VectorType & x);

  void
  SolveDisplacement();
  void
  RefineDisplacement();
  // The whole elastic solve of a load step by preconditioned conjugate
  // gradients on the stiffness system with the node constraints built in.
  void
  SolveDisplacementConjugateGradient();
  // Stiff elements of the anchored parts (parts: union-find roots of the
  // nodes, anchoredParts by root) in face-joined pieces that their
  // constraints and the held pieces around them cannot hold rigidly.
  std::vector<unsigned char>
  FindHingedElements(std::vector<unsigned int> &        parts,
                     const std::vector<unsigned char> & anchoredParts,
                     const std::vector<double> &        projector) const;
  // The boundary faces of the simulation mesh's tetrahedra that include(e) accepts.
  std::vector<BoundaryFace>
  FindBoundaryFaces(const std::function<bool(unsigned int)> & include) const;
  // Logs a solve and keeps its record; a warning when it did not converge.
  static void
  ReportSolve(const char * system, const SolveRecord & record, bool converged, bool breakdown, unsigned int cap);

  // One restart cycle of at most m Krylov steps for A x = b from x0. With
  // compareSquaredResidual the stopping test compares the squared residual
  // estimate with the tolerance (the diffusion variant).
  VectorType
  GMRES(const VectorType &     x0,
        const VectorType &     b,
        unsigned int           m,
        const LinearOperator & A,
        bool                   compareSquaredResidual = false) const;

  // Nodal values such as a concentration, one per node of the simulation
  // mesh, rasterised on the label grid (warp/NodalRasterization.h).
  FloatImageType::Pointer
  RasterizeConcentration(const VectorType & nodalValues, float variance);
  void
  UpdateMesh(const DisplacementFieldType * inverseDeformation);

  // Replaces the simulation mesh by one on the given grid.
  void
  SetSimulationGrid(vtkUnstructuredGrid * grid);

  // What a domain mesh is built from in this configuration.
  DomainMeshInputs
  GetDomainMeshInputs() const;
  // Replaces the domain mesh by one on the given grid.
  void
  SetDomainMesh(vtkUnstructuredGrid * grid);

  unsigned int
  ResolveThreads() const
  {
    return ResolveThreadCount(m_NumberOfThreads);
  }
  unsigned int
  GetNumberOfSimulationNodes() const;
  unsigned int
  GetNumberOfSimulationElements() const;

  // The lock-free element product: for every node i of the simulation mesh, in
  // parallel over nodes, out[k i .. k i + k - 1] is set to the sum, in ascending
  // element order over the elements that contain i and in ascending local
  // position a with ids[a] = i, of row(e, a, ids, out + k i). Each node is
  // written by one thread and its sum order does not depend on the thread
  // count. Only tetrahedra are visited.
  template<typename RowFunction>
  void
  GatherElementRows(unsigned int valuesPerNode, float * out, RowFunction && row) const;
  // visit(e, a, ids) for the rows of one node in that order.
  template<typename Visit>
  void
  ForEachElementRowOfNode(unsigned int node, Visit && visit) const;

  // Per-element 12 x 12 stiffness, rebuilt when the mesh, the element labels
  // or the elasticities change; zero rows for elements without stiffness.
  void
  UpdateElementStiffness();

  // The rows a product sums, copied node by node in its order (elements
  // ascending, then the local positions of the node), each with the node ids
  // of its four columns: a product then streams through them instead of
  // fetching rows from all over an element cache, which made it wait on
  // memory rather than compute (bench/MassEffectBench: 8 times as fast).
  struct NodeRowTable
  {
    unsigned int              width = 0; // floats per row
    std::vector<std::size_t>  offsets;   // the rows of node i: [offsets[i], offsets[i + 1])
    std::vector<unsigned int> columns;   // 4 node ids per row
    std::vector<float>        rows;
    void
    Clear()
    {
      offsets = std::vector<std::size_t>();
      columns = std::vector<unsigned int>();
      rows = std::vector<float>();
    }
  };
  // The table of the simulation mesh over the tetrahedra that include(e)
  // accepts, row(e, a) giving the width floats of local row a of element e.
  template<typename Include, typename Row>
  void
  BuildNodeRowTable(NodeRowTable & table, unsigned int width, Include && include, Row && row) const;
  // body(i, first, last) for every node i and its rows, in parallel chunks of
  // equal numbers of rows (the nodes around the tumour carry several times
  // the rows of the others).
  template<typename Body>
  void
  ForEachNodeRows(const NodeRowTable & table, Body && body) const;
  const float *
  GetElementStiffness(unsigned int e) const
  {
    return m_ElementStiffness.data() + 144 * std::size_t(e);
  }
  bool
  HasStiffness(unsigned int e) const
  {
    return m_ElementHasStiffness[e] != 0;
  }
  const MatrixType *
  GetElasticityForLabel(unsigned char label) const;

  // K_ab = B_a^T D B_b V for all local pairs of one tetrahedron, written as a
  // row-major 12 x 12 matrix (row 3a + i, column 3b + j).
  static void
  ComputeElementStiffness(const float * shapeGradients, float volume, const float * elasticity, float * stiffness);

  // The gradient of the cubic B-spline interpolant of the brain distance map
  // at a point; false when the point lies outside the map's buffer.
  bool
  EvaluateBrainDistanceGradient(const double * point, double * gradient);

  // Node-type enforcement and cleaning of the displacement matrix.
  void
  EnforceNodeTypes(MatrixType & displacement);
  static void
  CleanDisplacement(MatrixType & displacement);
  // Each node value becomes the volume-weighted mean of the element means
  // around it (k values per node).
  void
  SmoothOverElements(float * values, unsigned int valuesPerNode) const;

  // What the domain mesh is built from, besides the labels and the brain map.
  struct MeshSource
  {
    vtkSmartPointer<vtkUnstructuredGrid> initialMesh;
    float                                mergeTolerance = masseffect::MergeTolerance;
    bool                                 qhull = true;
  };
  // The load steps: their number, the pressure of the next one (MPa), its
  // damping from step to step and the concentration of the load directions.
  struct LoadSchedule
  {
    unsigned int iterations = 5;
    float        pressure = 0.001f;
    float        damping = 0.95f;
    float        kappa = 50.0f;
  };
  // The surfaces the boundary conditions and the pressure act on: the signed
  // distance maps of the tumour and of the fluid region (made with the brain
  // map, as they depend on the labels only, and released after the run), the
  // centres of the tumour's components and the tumour faces of the simulation
  // mesh.
  struct SurfaceState
  {
    FloatImageType::Pointer tumorDistance;
    FloatImageType::Pointer fluidDistance;
    DynArray<Point3>        tumorCenters;
    DynArray<TumorFace>     tumorFaces;
  };

  // Configuration and state.
  MeshSource   m_MeshSource;
  LoadSchedule m_Loads;
  SurfaceState m_Surfaces;
  // The domain mesh's nodes are the reference node ids; the simulation mesh is
  // rebuilt over the same ids after every load step.
  std::unique_ptr<LinearTetrahedralMesh> m_DomainMesh;
  std::unique_ptr<LinearTetrahedralMesh> m_SimulationMesh;
  DynArray<unsigned char>                m_NodeLabels;
  DynArray<unsigned char>                m_ElementLabels;
  std::vector<int>                       m_NodeTypes;
  LabelImageType::Pointer                m_LabelImage;
  FloatImageType::Pointer                m_BrainDistanceMap;
  MatrixType                             m_Displacement;
  MatrixType                             m_NodePositions;
  MatrixType                             m_BrainElasticity;
  MatrixType                             m_FalxElasticity;
  MatrixType                             m_ThirdElasticity;
  unsigned int                           m_SolverIterations = 10;
  MatrixType                             m_Forces;
  unsigned int                           m_NumberOfThreads = 2;
  DisplacementFieldType::Pointer         m_DeformationField;
  DisplacementFieldType::Pointer         m_InverseDeformationField;

  PhaseTimes m_PhaseTimes;

  SolverMethod             m_DeformationSolver = SolverMethod::JacobiGMRES;
  double                   m_SolverTolerance = 1e-6;
  unsigned int             m_SolverMaxIterations = 10000;
  std::vector<SolveRecord> m_ElasticSolves;

private:
  // The cubic B-spline interpolant of the brain distance map, built on first
  // use and kept while the map stays the same.
  std::shared_ptr<const DistanceMapSpline> m_BrainDistanceSpline;
  const DistanceMapSpline &
  GetBrainDistanceSpline();

  // The lock-free product with K over the cached element stiffness, with or
  // without the node-diagonal blocks (a template argument, so that the
  // innermost loop carries no test of it).
  template<bool VWithDiagonal>
  VectorType
  MultiplyStiffness(const VectorType & x);

  std::vector<float>         m_ElementStiffness;
  std::vector<unsigned char> m_ElementHasStiffness;
  bool                       m_StiffnessValid = false;
  NodeRowTable               m_StiffnessRows;
};

template<typename RowFunction>
void
TumorMassEffectGenerator::GatherElementRows(unsigned int valuesPerNode, float * out, RowFunction && row) const
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  ParallelFor(this->ResolveThreads(),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  float * out_i = out + valuesPerNode * i;
                  for (unsigned int k = 0; k < valuesPerNode; ++k)
                  {
                    out_i[k] = 0.0f;
                  }
                  this->ForEachElementRowOfNode(static_cast<unsigned int>(i),
                                                [&](unsigned int e, unsigned int a, const unsigned int * ids)
                                                { row(e, a, ids, out_i); });
                }
              });
}

template<typename Visit>
void
TumorMassEffectGenerator::ForEachElementRowOfNode(unsigned int node, Visit && visit) const
{
  const auto * mesh = m_SimulationMesh.get();
  unsigned int previous = ~0u;
  for (const unsigned int * it = mesh->GetNodeElementsBegin(node); it != mesh->GetNodeElementsEnd(node); ++it)
  {
    const unsigned int e = *it;
    // A cell with a repeated node id may be listed twice; all its local
    // positions of this node are handled at its first listing.
    const bool repeated = e == previous;
    previous = e;
    if (repeated || !mesh->IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = mesh->GetElementNodeIds(e);
    for (unsigned int a = 0; a < 4; ++a)
    {
      if (ids[a] == node)
      {
        visit(e, a, ids);
      }
    }
  }
}

template<typename Include, typename Row>
void
TumorMassEffectGenerator::BuildNodeRowTable(NodeRowTable & table,
                                            unsigned int   width,
                                            Include &&     include,
                                            Row &&         row) const
{
  const unsigned int n = this->GetNumberOfSimulationNodes();
  const auto *       mesh = m_SimulationMesh.get();
  // visit(k, e, a) for the k-th included row of node i.
  auto forEachRow = [&](unsigned int i, auto && visit)
  {
    std::size_t k = 0;
    this->ForEachElementRowOfNode(i,
                                  [&](unsigned int e, unsigned int a, const unsigned int *)
                                  {
                                    if (include(e))
                                    {
                                      visit(k++, e, a);
                                    }
                                  });
    return k;
  };
  table.width = width;
  table.offsets.assign(std::size_t(n) + 1, 0);
  ParallelFor(this->ResolveThreads(),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  table.offsets[i + 1] =
                    forEachRow(static_cast<unsigned int>(i), [](std::size_t, unsigned int, unsigned int) {});
                }
              });
  for (unsigned int i = 0; i < n; ++i)
  {
    table.offsets[i + 1] += table.offsets[i];
  }
  table.rows.assign(width * table.offsets[n], 0.0f);
  table.columns.assign(4 * table.offsets[n], 0u);
  ParallelFor(this->ResolveThreads(),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  const std::size_t first = table.offsets[i];
                  forEachRow(static_cast<unsigned int>(i),
                             [&](std::size_t k, unsigned int e, unsigned int a)
                             {
                               const float * values = row(e, a);
                               std::copy(values, values + width, table.rows.data() + width * (first + k));
                               const unsigned int * ids = mesh->GetElementNodeIds(e);
                               std::copy(ids, ids + 4, table.columns.data() + 4 * (first + k));
                             });
                }
              });
}

template<typename Body>
void
TumorMassEffectGenerator::ForEachNodeRows(const NodeRowTable & table, Body && body) const
{
  if (table.offsets.empty())
  {
    return;
  }
  const std::size_t  n = table.offsets.size() - 1;
  const unsigned int workers = this->ResolveThreads();
  const std::size_t  rows = table.offsets[n];
  auto               firstNode = [&](std::size_t chunk) -> std::size_t
  {
    if (chunk >= workers)
    {
      return n;
    }
    return std::lower_bound(table.offsets.begin(), table.offsets.end() - 1, rows * chunk / workers) -
           table.offsets.begin();
  };
  ParallelFor(workers,
              0,
              workers,
              [&](std::size_t firstChunk, std::size_t lastChunk, unsigned int)
              {
                for (std::size_t i = firstNode(firstChunk); i < firstNode(lastChunk); ++i)
                {
                  body(i, table.offsets[i], table.offsets[i + 1]);
                }
              });
}

} // namespace vexa

#endif
