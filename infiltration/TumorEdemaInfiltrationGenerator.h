#ifndef vexa_TumorEdemaInfiltrationGenerator_h
#define vexa_TumorEdemaInfiltrationGenerator_h

#include "dti/DTImageInterpolator.h"
#include "dti/DiffusionTensor.h"
#include "fem/DiffusionOperator.h"
#include "fem/ImplicitDiffusionOperator.h"
#include "fem/SparseBlockMatrix.h"
#include "masseffect/TumorMassEffectGenerator.h"

#include <vnl/vnl_matrix_fixed.h>

#include <vector>

namespace vexa
{

// The infiltration of tumour cells and edema around the visible tumour: a
// reaction-diffusion equation for a concentration u in [0, 1] on a tetrahedral
// mesh of the (already mass-deformed) brain,
//   du/dt = div(T grad u) + rho u (1 - u),
// whose diffusion tensors T follow the tissue, so that infiltration spreads
// along the white-matter tracts. Each time step is an implicit (backward
// Euler) diffusion step followed by the logistic reaction. At scheduled steps
// the infiltrated tissue is pushed by body forces along -grad u; their
// deformation is accumulated like the mass effect, and tensors and labels are
// warped into the new anatomy.
//
// The base class's iteration count is the number of body-force loads, and its
// deformation field and inverse hold the body-force deformation.
class TumorEdemaInfiltrationGenerator : public TumorMassEffectGenerator
{
public:
  using Matrix3 = vnl_matrix_fixed<float, 3, 3>;

  TumorEdemaInfiltrationGenerator();
  ~TumorEdemaInfiltrationGenerator() override;

  // The input tensors, on the grid of the label image.
  void
  SetDTImage(TensorImageType * tensors)
  {
    m_DTImage = tensors;
  }
  void
  SetReactionCoefficient(float rho)
  {
    m_ReactionCoefficient = rho;
  }
  void
  SetWhiteMatterTensorMultiplier(float multiplier)
  {
    m_WhiteMatterTensorMultiplier = multiplier;
  }
  void
  SetGrayMatterTensorMultiplier(float multiplier)
  {
    m_GrayMatterTensorMultiplier = multiplier;
  }
  void
  SetTimeStep(float dt)
  {
    m_TimeStep = dt;
  }
  void
  SetNumberOfTimeSteps(unsigned int steps)
  {
    m_NumberOfTimeSteps = steps;
  }
  void
  SetEarlyTime(float time)
  {
    m_EarlyTime = time;
  }
  // Sets the configured lambda and the lambda of the next load.
  void
  SetBodyForceCoefficient(float lambda)
  {
    m_BodyForceCoefficient = lambda;
    m_CurrentBodyForceCoefficient = lambda;
  }
  void
  SetBodyForceDamping(float damping)
  {
    m_BodyForceDamping = damping;
  }
  void
  SetInfiltrationSolverIterations(unsigned int iterations)
  {
    m_InfiltrationSolverIterations = iterations;
  }
  // The solver of each implicit step; tolerance and cap are the base class's.
  void
  SetInfiltrationSolver(SolverMethod method)
  {
    m_InfiltrationSolver = method;
  }
  SolverMethod
  GetInfiltrationSolver() const
  {
    return m_InfiltrationSolver;
  }
  // The conjugate-gradient solves of the implicit steps of the last run.
  const std::vector<SolveRecord> &
  GetDiffusionSolves() const
  {
    return m_DiffusionSolves;
  }

  TensorImageType *
  GetDTImage() const
  {
    return m_DTImage;
  }
  float
  GetReactionCoefficient() const
  {
    return m_ReactionCoefficient;
  }
  float
  GetWhiteMatterTensorMultiplier() const
  {
    return m_WhiteMatterTensorMultiplier;
  }
  float
  GetGrayMatterTensorMultiplier() const
  {
    return m_GrayMatterTensorMultiplier;
  }
  float
  GetTimeStep() const
  {
    return m_TimeStep;
  }
  unsigned int
  GetNumberOfTimeSteps() const
  {
    return m_NumberOfTimeSteps;
  }
  float
  GetEarlyTime() const
  {
    return m_EarlyTime;
  }
  float
  GetBodyForceCoefficient() const
  {
    return m_BodyForceCoefficient;
  }
  float
  GetCurrentBodyForceCoefficient() const
  {
    return m_CurrentBodyForceCoefficient;
  }
  float
  GetBodyForceDamping() const
  {
    return m_BodyForceDamping;
  }
  unsigned int
  GetInfiltrationSolverIterations() const
  {
    return m_InfiltrationSolverIterations;
  }

  // Runs the simulation and stores the final concentration image (on the
  // label grid) in the argument. Raises when the labels, the tensors or the
  // initial mesh are missing, when the tensors lie on another grid than the
  // labels, or when the labels hold no tumour.
  void
  ComputeInfiltration(FloatImageType::Pointer & infiltration);

  // The concentration image at the early time; null when the time loop never
  // reached it (the snapshot is taken at the start of a step once t >= the
  // early time).
  FloatImageType *
  GetEarlyInfiltration() const
  {
    return m_EarlyInfiltrationImage;
  }

  // The steps after whose update a body-force load runs: k = 0, I, 2I, ...
  // (while fewer than B loads ran), with I = 1 when S < B, else max(S / B, 1).
  static unsigned int
  ComputeBodyForceInterval(unsigned int timeSteps, unsigned int loads);

  // True when the time loop of `steps` steps of `dt`, its clock summed in
  // single precision from 0, starts a step at a time t >= earlyTime.
  static bool
  IsEarlyTimeReached(float earlyTime, float dt, unsigned int steps);

  // Seconds spent in each phase of the last ComputeInfiltration; for
  // benchmarks and progress reports.
  struct InfiltrationPhaseTimes
  {
    double       meshBuild = 0;
    double       classification = 0;
    double       initialConcentration = 0;
    double       prepareDiffusion = 0;
    double       jacobi = 0;
    double       gmres = 0;
    double       reaction = 0;
    double       concentrationRasterization = 0;
    double       bodyForces = 0;
    double       elasticSolve = 0;
    double       displacementRasterization = 0;
    double       fieldUpdate = 0;
    double       remesh = 0;
    double       tensorWarp = 0;
    double       labelWarp = 0;
    double       finalSmoothing = 0;
    unsigned int timeSteps = 0;
    unsigned int bodyForceLoads = 0;
  };
  const InfiltrationPhaseTimes &
  GetInfiltrationPhaseTimes() const
  {
    return m_InfiltrationPhaseTimes;
  }

  // K and M of the current mesh, tensors and labels, its products on the
  // current number of threads; raises unless the diffusion system was
  // prepared for the current mesh.
  const DiffusionOperator &
  GetDiffusionOperator();
  // The implicit step's operator x + dt M^-1 K x on it, with the time step.
  ImplicitDiffusionOperator
  GetImplicitDiffusionOperator();

  // The steps of the infiltration model, public so that each can be run and
  // checked on its own.
  // f_i = -sum_{e ∋ i} (lambda / 4) sum_j u_j g_j over the tetrahedra e (not
  // weighted by their volume), then lambda <- damping * lambda.
  void
  ComputeForces(MatrixType & forces) override;

  // The diffusion tensor of element e from the current tensors and labels.
  Matrix3
  ComputeElementTensor(unsigned int e) const;

  // Element tensors, lumped masses and the diagonal of K for the current mesh,
  // tensors and labels.
  void
  PrepareDiffusion();

  // The smoothed Jacobi approximation of (M + dt K) p = M u.
  VectorType
  JacobiDiffusion(const VectorType & u);

  // One time step of the concentration.
  void
  InfiltrationUpdate();

  // One body-force load step. With rewarp the input tensors and labels are
  // warped through the accumulated body-force deformation afterwards; the
  // diffusion system is prepared again on the new mesh either way.
  void
  ApplyBodyForces(bool rewarp);

protected:
  // Every point of the initial mesh, the tumour voxels of the even lattice and
  // the tumour centres; the ids of the latter two become the tumour nodes.
  void
  BuildSimulationMesh() override;

  // The tumour nodes' entries become 1.
  void
  HoldTumorNodes(VectorType & u) const;

  // (M + dt K) p = M u by preconditioned conjugate gradients from p = u, then
  // clamped to [0, 1].
  VectorType
  SolveImplicitStepConjugateGradient(const VectorType & u);

  // Krylov steps per restart cycle of the implicit step's GMRES.
  static constexpr unsigned int ImplicitKrylovSteps = 5;

  // The smoothed tumour mask as the infiltration image, sampled at the nodes
  // and normalised by its largest nodal value.
  void
  InitializeConcentration();

  // Configuration.
  float        m_BodyForceCoefficient = 5.0f;
  float        m_BodyForceDamping = 0.95f;
  float        m_CurrentBodyForceCoefficient = 5.0f;
  unsigned int m_NumberOfTimeSteps = 10;
  float        m_TimeStep = 0.1f;
  float        m_EarlyTime = 1.0f;
  float        m_ReactionCoefficient = 0.1f;
  float        m_WhiteMatterTensorMultiplier = 10.0f;
  float        m_GrayMatterTensorMultiplier = 1.0f;
  unsigned int m_InfiltrationSolverIterations = 5;

  // Images.
  FloatImageType::Pointer  m_InfiltrationImage;
  FloatImageType::Pointer  m_EarlyInfiltrationImage;
  TensorImageType::Pointer m_DTImage;
  TensorImageType::Pointer m_CurrentDTImage;
  LabelImageType::Pointer  m_CurrentLabels;
  // The increment of one body-force load.
  DisplacementFieldType::Pointer m_StepField;

  // Per node of the simulation mesh.
  VectorType             m_Concentration;
  DynArray<unsigned int> m_TumorNodes;

  // Per element its diffusion tensor T_e (zero for a cell that is not a
  // tetrahedron), and the operator made of them.
  std::vector<Matrix3> m_ElementTensors;
  DiffusionOperator    m_Diffusion;

  InfiltrationPhaseTimes m_InfiltrationPhaseTimes;
  SolverMethod           m_InfiltrationSolver = SolverMethod::JacobiGMRES;
  // K by node pairs, assembled on the first converged step after a prepare.
  SparseBlockMatrix<1>     m_DiffusionMatrix;
  std::vector<SolveRecord> m_DiffusionSolves;

private:
  // The label code of each node in the current labels (0 outside them).
  std::vector<unsigned char>
  SampleCurrentNodeLabels() const;
  // The majority code of the element's node labels, the lowest code winning ties.
  static unsigned char
  MajorityLabel(const unsigned int * ids, const unsigned char * nodeLabels, DynArray<int> & histogram);
  Matrix3
  TensorForTissue(unsigned int e, unsigned char tissue, const DTImageInterpolator & tensors) const;
  // Raises unless PrepareDiffusion ran for the current mesh.
  void
  CheckDiffusionPrepared() const;
};

} // namespace vexa

#endif
