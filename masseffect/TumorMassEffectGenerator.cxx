/*
 * Runs a tumour mass-effect simulation as a sequence of damped load steps and holds the material
 * setup that the steps rely on. A run meshes the domain, classifies its nodes and zeroes the
 * fields. Each step then turns the current pressure into nodal forces, solves for nodal
 * displacements, rasterises them to voxels, adds them to the deformation and its inverse, and
 * remeshes from that inverse. The steps communicate through member state, so their order matters:
 * forces need the classified mesh, and the solve needs the forces. Changes to the mesh, element
 * labels or elasticities clear a flag that marks the assembled stiffness as current.
 */
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/ErrorLocations.h"
#include "common/Exception.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/Progress.h"
#include "masseffect/MassEffectConstants.h"
#include "masseffect/MassEffectLoads.h"
#include "masseffect/MassEffectMesh.h"
#include "warp/DisplacementFields.h"
#include "warp/NodalRasterization.h"

#include <vtkUnstructuredGrid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

namespace vexa
{

namespace
{

double
SecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TumorMassEffectGenerator::TumorMassEffectGenerator()
{
  this->SetBrainElasticity(694.0f, 0.4f);
  this->SetFalxElasticity(200000.0f, 0.4f);
}

TumorMassEffectGenerator::~TumorMassEffectGenerator() = default;

TumorMassEffectGenerator::MatrixType
TumorMassEffectGenerator::ComputeElasticityMatrix(float youngModulus, float poissonRatio)
{
  // At a ratio of 0.5 the factor 1 - 2 nu in lambda is zero, so the cap keeps the division finite
  // for nearly incompressible tissue.
  const float nu = std::min(std::max(poissonRatio, 0.0f), 0.499999f);
  const float E = std::max(youngModulus, 1e-20f);

  // mu = E / (2 (1 + nu)), lambda = E nu / ((1 - 2 nu)(1 + nu))
  const double mu = double(E) / (2.0 * (1.0 + nu));
  // With E = 694 and nu = 0.4, mu is 694 / 2.8 = 247.86 and lambda is 277.6 / 0.28 = 991.43, which
  // makes the normal diagonal entries 1487.14.
  const double lambda = double(E) * nu / ((1.0 - 2.0 * nu) * (1.0 + nu));

  MatrixType D(6, 6, 0.0f);
  for (unsigned int i = 0; i < 3; ++i)
  {
    D(i, i) = static_cast<float>(2.0 * mu + lambda);
    D(i + 3, i + 3) = static_cast<float>(mu);
  }
  const float l = static_cast<float>(lambda);
  D(0, 1) = D(1, 0) = l;
  D(0, 2) = D(2, 0) = l;
  D(1, 2) = D(2, 1) = l;
  return D;
}

void
TumorMassEffectGenerator::SetBrainElasticity(float youngModulus, float poissonRatio)
{
  m_Elasticity.brain = ComputeElasticityMatrix(youngModulus, poissonRatio);
  // The third material has no setter of its own and follows brain tissue, so every call here
  // overwrites it too.
  m_Elasticity.third = m_Elasticity.brain;
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::SetFalxElasticity(float youngModulus, float poissonRatio)
{
  m_Elasticity.falx = ComputeElasticityMatrix(youngModulus, poissonRatio);
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::SetInitialMesh(vtkUnstructuredGrid * mesh)
{
  m_MeshSource.initialMesh = mesh;
}

// A null result means that the label carries no stiffness, and ComputeForces uses that to tell
// elastic elements from fluid and tumour. Codes without a case of their own, the outside label
// among them, count as brain tissue. The pointer refers to a member, so a later elasticity change
// shows through it.
const TumorMassEffectGenerator::MatrixType *
TumorMassEffectGenerator::GetElasticityForLabel(unsigned char label) const
{
  switch (label)
  {
    case FluidLabel:
    case TumorLabel:
      return nullptr;
    case FalxLabel:
      return &m_Elasticity.falx;
    case ThirdMaterialLabel:
      return &m_Elasticity.third;
    default:
      return &m_Elasticity.brain;
  }
}

unsigned int
TumorMassEffectGenerator::GetNumberOfSimulationNodes() const
{
  // Before the first run there is no simulation mesh, and the count is 0 rather than a null
  // dereference.
  return m_SimulationMesh ? m_SimulationMesh->GetNumberOfNodes() : 0u;
}

unsigned int
TumorMassEffectGenerator::GetNumberOfSimulationElements() const
{
  return m_SimulationMesh ? m_SimulationMesh->GetNumberOfElements() : 0u;
}

void
TumorMassEffectGenerator::SetSimulationGrid(vtkUnstructuredGrid * grid)
{
  // The old mesh goes before the new one is allocated, so the two never coexist through this
  // member. The grid passed in must therefore not depend on the old mesh for its lifetime.
  m_SimulationMesh.reset();
  m_SimulationMesh = std::make_unique<LinearTetrahedralMesh>();
  m_SimulationMesh->SetVTKMesh(grid);
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::ComputeElementLabels()
{
  m_Classes.elementLabels = MassEffectMesh::ComputeElementLabels(*m_SimulationMesh, m_Classes.nodeLabels);
  // The flag drops even when the labels come out the same, because the new labels are not compared
  // with the old.
  m_StiffnessValid = false;
}

void
TumorMassEffectGenerator::ComputeForces(MatrixType & forces)
{
  {
    std::ostringstream message;
    message << "    Computing surface forces with pressure = "
            << static_cast<double>(m_Loads.pressure) * masseffect::KilopascalsPerMegapascal << " kPa\n";
    Log::GetInstance()->WriteString(message.str());
  }
  const unsigned int n = this->GetNumberOfSimulationNodes();
  forces.set_size(n, 3);
  forces.fill(0.0f);
  if (m_DeformationSolver == SolverMethod::ConjugateGradient)
  {
    // The elastic wall is found from which elements have stiffness, so the labels must match the
    // current mesh before the loads are added. These forces skip the smoothing that the other
    // solver's forces get below.
    this->ComputeElementLabels();
    MassEffectLoads::AddPressureOnElasticWall(
      forces,
      *m_SimulationMesh,
      m_Classes.elementLabels,
      [&](unsigned int e) { return this->GetElasticityForLabel(m_Classes.elementLabels[e]) != nullptr; },
      m_Loads.pressure,
      m_Loads.kappa);
    return;
  }
  MassEffectLoads::AddSurfacePressure(
    forces, *m_SimulationMesh, m_Surfaces.tumorFaces, m_Loads.pressure, m_Loads.kappa);
  this->SmoothOverElements(forces.data_block(), 3);
}

void
TumorMassEffectGenerator::SmoothOverElements(float * values, unsigned int valuesPerNode) const
{
  MassEffectLoads::SmoothOverElements(*m_SimulationMesh, values, valuesPerNode);
}

void
TumorMassEffectGenerator::BuildAndClassifyMesh(double & meshBuild, double & classification)
{
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  this->ComputeTumorCenters();
  this->BuildSimulationMesh();
  // BuildSimulationMesh, which derived generators may replace, has to leave a domain mesh behind,
  // as it is dereferenced here. Node classification comes afterwards because it works on the
  // simulation mesh.
  this->SetSimulationGrid(m_DomainMesh->GetVTKMesh());
  meshBuild += SecondsSince(start);

  start = Clock::now();
  this->ClassifyNodes();
  classification += SecondsSince(start);
}

void
TumorMassEffectGenerator::ResetDeformation()
{
  m_NodePositions.set_size(m_DomainMesh->GetNumberOfNodes(), 3);
  m_NodePositions.fill(0.0f);
  m_DeformationField = this->MakeFieldOnLabelGrid(true);
  m_InverseDeformationField = this->MakeFieldOnLabelGrid(true);
}

DisplacementFieldType::Pointer
TumorMassEffectGenerator::MakeFieldOnLabelGrid(bool zero) const
{
  DisplacementFieldType::Pointer field = NewImageOnGrid<DisplacementFieldType>(m_LabelImage);
  if (zero)
  {
    DisplacementFieldType::PixelType z;
    z.Fill(0.0f);
    field->FillBuffer(z);
  }
  return field;
}

void
TumorMassEffectGenerator::ApplyLoadStep(DisplacementFieldType * stepField, PhaseTimes & times)
{
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  this->ComputeForces(m_Forces);
  times.forces += SecondsSince(start);

  if (m_DeformationSolver == SolverMethod::ConjugateGradient)
  {
    start = Clock::now();
    this->SolveDisplacementConjugateGradient();
    // The conjugate-gradient solve is booked under gmres, so jacobi stays at zero with this
    // solver.
    times.gmres += SecondsSince(start);
  }
  else
  {
    start = Clock::now();
    this->SolveDisplacement();
    times.jacobi += SecondsSince(start);
    start = Clock::now();
    this->RefineDisplacement();
    times.gmres += SecondsSince(start);
  }
  // The forces are spent once the displacement is known, and shrinking the matrix frees their
  // storage. A further conjugate-gradient solve needs ComputeForces first, since it throws when
  // the matrix is not n x 3.
  m_Forces.set_size(1, 1);

  start = Clock::now();
  RasterizeDisplacement(
    m_SimulationMesh.get(), m_LabelImage, m_Displacement.data_block(), stepField, this->ResolveThreads());
  times.rasterization += SecondsSince(start);
  start = Clock::now();
  const StepAccumulationSettings accumulation = {
    masseffect::StepFieldBlurWidth,
    { FieldInversionMethod::NeighbourSearch, masseffect::StepInversionIterations, masseffect::StepInversionTolerance }
  };
  // The next mesh needs only the new inverse field, so it is built while
  // the step is inverted for the deformation.
  double remesh = 0;
  AccumulateDisplacementStep(stepField,
                             accumulation,
                             m_DeformationField,
                             m_InverseDeformationField,
                             this->ResolveThreads(),
                             [this, &remesh]
                             {
                               const auto remeshStart = Clock::now();
                               // The simulation mesh may be replaced here because the step has
                               // already been rasterised into stepField and the accumulation works
                               // on voxel fields.
                               this->UpdateMesh(m_InverseDeformationField);
                               remesh = SecondsSince(remeshStart);
                             });
  // The field update's seconds include the remesh's, which ran beside it.
  times.fieldUpdate += SecondsSince(start);
  times.remesh += remesh;
}

void
TumorMassEffectGenerator::ComputeDeformation()
{
  if (m_LabelImage.IsNull())
  {
    vexaExceptionAtMacro(ErrorLocations::MassEffectNoLabelImage.File,
                         ErrorLocations::MassEffectNoLabelImage.Line,
                         "No label image specified");
  }
  if (m_MeshSource.initialMesh == nullptr)
  {
    vexaExceptionAtMacro(ErrorLocations::MassEffectNoInitialMesh.File,
                         ErrorLocations::MassEffectNoInitialMesh.Line,
                         "Initial mesh not specified");
  }
  using Clock = std::chrono::steady_clock;
  // The distance maps are computed when the labels are set, before the run, so their time has to
  // survive the reset of the other counters.
  const double distanceMaps = m_PhaseTimes.distanceMaps;
  m_PhaseTimes = PhaseTimes();
  m_ElasticSolves.clear();
  m_PhaseTimes.distanceMaps = distanceMaps;

  this->BuildAndClassifyMesh(m_PhaseTimes.meshBuild, m_PhaseTimes.classification);
  this->ResetDeformation();
  DisplacementFieldType::Pointer stepField = this->MakeFieldOnLabelGrid(false);

  // The loop damps the configured pressure in place, so it is saved here and restored afterwards
  // to let a second run start from the same load.
  const float initialPressure = m_Loads.pressure;
  for (unsigned int step = 1; step <= m_Loads.iterations; ++step)
  {
    // The floor is applied before each step, so neither damping nor a zero starting pressure can
    // produce a step below it.
    if (m_Loads.pressure < masseffect::MinimumPressure)
    {
      m_Loads.pressure = masseffect::MinimumPressure;
    }
    {
      std::ostringstream message;
      message << "  * Deformation iteration " << step << "\n";
      Log::GetInstance()->WriteString(message.str());
    }
    ShowProgress("Mass effect: load step", step, m_Loads.iterations);
    this->ApplyLoadStep(stepField, m_PhaseTimes);

    // Starting at 0.001 with damping 0.95, the first three steps use 0.001, 0.00095 and 0.0009025,
    // as long as these stay above the floor.
    m_Loads.pressure = m_Loads.damping * m_Loads.pressure;
  }
  stepField = nullptr;

  m_Loads.pressure = initialPressure;
  m_DomainMesh.reset();
  m_SimulationMesh->Clear();
  m_Stiffness.Clear();
  m_StiffnessValid = false;
  m_Surfaces.tumorDistance = nullptr;
  m_Surfaces.fluidDistance = nullptr;

  const auto start = Clock::now();
  // The final blur runs once, after the last step, so it neither compounds from step to step nor
  // affects any remeshing. Each field is smoothed separately, so the two are only approximately
  // inverse to each other afterwards.
  m_InverseDeformationField = BlurDisplacementField(m_InverseDeformationField, masseffect::FinalFieldBlurWidth);
  m_DeformationField = BlurDisplacementField(m_DeformationField, masseffect::FinalFieldBlurWidth);
  m_PhaseTimes.fieldUpdate += SecondsSince(start);
}

} // namespace vexa
