#ifndef vexa_TumorMassEffectGenerator_h
#define vexa_TumorMassEffectGenerator_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "common/ParallelFor.h"
#include "fem/ElasticOperator.h"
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
// building and the loads and reuses the classification, the elastic solves
// and the field accumulation.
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
    return m_Elasticity.brain;
  }
  const MatrixType &
  GetFalxElasticity() const
  {
    return m_Elasticity.falx;
  }
  const MatrixType &
  GetThirdElasticity() const
  {
    return m_Elasticity.third;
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
  // K of the simulation mesh with the current element labels and
  // elasticities, rebuilt when any of them changed.
  const ElasticOperator &
  GetElasticOperator();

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

  // The elastic solve of a load step and its parts, public so that each can
  // be run and checked on its own.
  void
  SolveDisplacement();

  void
  RefineDisplacement();

  // The whole elastic solve of a load step by preconditioned conjugate
  // gradients on the stiffness system with the node constraints built in.
  void
  SolveDisplacementConjugateGradient();

  static void
  CleanDisplacement(MatrixType & displacement);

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

  // The stiffness operator, rebuilt when the mesh, the element labels or the
  // elasticities changed; fluid and tumour elements carry no stiffness.
  void
  UpdateElementStiffness();

  const MatrixType *
  GetElasticityForLabel(unsigned char label) const;

  // The gradient of the cubic B-spline interpolant of the brain distance map
  // at a point; false when the point lies outside the map's buffer.
  bool
  EvaluateBrainDistanceGradient(const double * point, double * gradient);

  // Node-type enforcement and cleaning of the displacement matrix.
  void
  EnforceNodeTypes(MatrixType & displacement);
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
  // What each node and element of the simulation mesh is.
  struct MeshClasses
  {
    DynArray<unsigned char> nodeLabels;    // the label code at each node
    DynArray<unsigned char> elementLabels; // the label code of each element
    std::vector<int>        nodeTypes;     // a NodeType per node
  };
  MeshClasses             m_Classes;
  LabelImageType::Pointer m_LabelImage;
  FloatImageType::Pointer m_BrainDistanceMap;
  MatrixType              m_Displacement;
  MatrixType              m_NodePositions;
  // The 6x6 elasticity matrices of brain tissue, the falx and the third
  // material (fluid and tumour carry none).
  struct Elasticities
  {
    MatrixType brain;
    MatrixType falx;
    MatrixType third;
  };
  Elasticities                   m_Elasticity;
  unsigned int                   m_SolverIterations = 10;
  MatrixType                     m_Forces;
  unsigned int                   m_NumberOfThreads = 2;
  DisplacementFieldType::Pointer m_DeformationField;
  DisplacementFieldType::Pointer m_InverseDeformationField;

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

  ElasticOperator m_Stiffness;
  bool            m_StiffnessValid = false;
};

} // namespace vexa

#endif
