#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/ErrorLocations.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/Log.h"
#include "common/Progress.h"
#include "dti/DTImageWarpFilter.h"
#include "infiltration/InfiltrationConstants.h"
#include "infiltration/InfiltrationLoads.h"
#include "warp/DisplacementFields.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

namespace vexa
{

namespace
{

using Clock = std::chrono::steady_clock;

double
SecondsSince(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

TumorEdemaInfiltrationGenerator::TumorEdemaInfiltrationGenerator() = default;

TumorEdemaInfiltrationGenerator::~TumorEdemaInfiltrationGenerator() = default;

unsigned int
TumorEdemaInfiltrationGenerator::ComputeBodyForceInterval(unsigned int timeSteps, unsigned int loads)
{
  if (loads == 0 || timeSteps < loads)
  {
    return 1;
  }
  return std::max(timeSteps / loads, 1u);
}

bool
TumorEdemaInfiltrationGenerator::IsEarlyTimeReached(float earlyTime, float dt, unsigned int steps)
{
  // The clock of ComputeInfiltration: t = 0, then t += dt in single precision
  // after every step; the snapshot is due at the start of step k when t >= the
  // early time. A clock that stops advancing (dt <= 0, or too small to change
  // t) never reaches a time it has not reached yet.
  float t = 0.0f;
  for (unsigned int k = 0; k < steps; ++k)
  {
    if (t >= earlyTime)
    {
      return true;
    }
    const float next = t + dt;
    if (!(next > t))
    {
      return false;
    }
    t = next;
  }
  return false;
}

void
TumorEdemaInfiltrationGenerator::ComputeForces(MatrixType & forces)
{
  {
    std::ostringstream message;
    message << "    Computing body forces with lambda = "
            << static_cast<double>(m_CurrentBodyForceCoefficient) * masseffect::KilopascalsPerMegapascal << "\n";
    Log::GetInstance()->WriteString(message.str());
  }
  forces = InfiltrationLoads::ComputeBodyForces(*m_SimulationMesh, m_Concentration, m_CurrentBodyForceCoefficient);
  m_CurrentBodyForceCoefficient = m_BodyForceDamping * m_CurrentBodyForceCoefficient;
}

void
TumorEdemaInfiltrationGenerator::ApplyBodyForces(bool rewarp)
{
  // The warped tensors of the last load are replaced below; letting them go
  // now keeps a tensor volume fewer through the field update and the warp.
  if (rewarp)
  {
    m_CurrentDTImage = nullptr;
  }
  PhaseTimes times;
  this->ApplyLoadStep(m_StepField, times);
  m_InfiltrationPhaseTimes.bodyForces += times.forces;
  m_InfiltrationPhaseTimes.elasticSolve += times.jacobi + times.gmres;
  m_InfiltrationPhaseTimes.displacementRasterization += times.rasterization;
  m_InfiltrationPhaseTimes.fieldUpdate += times.fieldUpdate;
  m_InfiltrationPhaseTimes.remesh += times.remesh;

  if (rewarp)
  {
    // The deformation field carries the whole body-force deformation so far,
    // so the inputs are warped once with it rather than the warped images
    // again.
    auto start = Clock::now();

    DTImageWarpFilter::Pointer warp = DTImageWarpFilter::New();
    warp->SetInput(m_DTImage);
    warp->SetDeformationField(m_DeformationField);
    warp->SetInverseDeformationField(m_InverseDeformationField);
    warp->Update();
    m_CurrentDTImage = warp->GetOutput();
    m_CurrentDTImage->DisconnectPipeline();
    warp = nullptr;
    m_InfiltrationPhaseTimes.tensorWarp += SecondsSince(start);

    start = Clock::now();
    m_CurrentLabels = WarpLabels(m_LabelImage, m_DeformationField);
    m_InfiltrationPhaseTimes.labelWarp += SecondsSince(start);
  }

  const auto start = Clock::now();
  this->PrepareDiffusion();
  m_InfiltrationPhaseTimes.prepareDiffusion += SecondsSince(start);
  ++m_InfiltrationPhaseTimes.bodyForceLoads;
}

void
TumorEdemaInfiltrationGenerator::ComputeInfiltration(FloatImageType::Pointer & infiltration)
{
  if (m_LabelImage.IsNull())
  {
    vexaExceptionAtMacro(ErrorLocations::InfiltrationNoLabelImage.File,
                         ErrorLocations::InfiltrationNoLabelImage.Line,
                         "No label image specified");
  }
  if (m_DTImage.IsNull())
  {
    vexaExceptionAtMacro(ErrorLocations::InfiltrationNoTensorImage.File,
                         ErrorLocations::InfiltrationNoTensorImage.Line,
                         "No DT image specified");
  }
  if (m_MeshSource.initialMesh == nullptr)
  {
    vexaExceptionAtMacro(ErrorLocations::InfiltrationNoInitialMesh.File,
                         ErrorLocations::InfiltrationNoInitialMesh.Line,
                         "Initial mesh not specified");
  }
  // Tensors are sampled at element centroids and warped with fields on the
  // label grid, voxel by voxel.
  if (!SameGrid(m_DTImage, m_LabelImage))
  {
    vexaExceptionMacro("Infiltration: the tensor image (" << DescribeGrid(m_DTImage)
                                                          << ") does not lie on the grid of the labels ("
                                                          << DescribeGrid(m_LabelImage) << ")");
  }
  m_InfiltrationPhaseTimes = InfiltrationPhaseTimes();
  m_ElasticSolves.clear();
  m_DiffusionSolves.clear();
  m_EarlyInfiltrationImage = nullptr;
  m_CurrentLabels = m_LabelImage;
  m_CurrentDTImage = m_DTImage;

  this->BuildAndClassifyMesh(m_InfiltrationPhaseTimes.meshBuild, m_InfiltrationPhaseTimes.classification);

  std::cout << "Start infil simulation with " << m_SimulationMesh->GetNumberOfElements() << " elements and "
            << m_SimulationMesh->GetNumberOfNodes() << " points" << std::endl;

  this->ResetDeformation();
  m_StepField = this->MakeFieldOnLabelGrid(false);

  const unsigned int loads = m_Loads.iterations;
  const unsigned int interval = ComputeBodyForceInterval(m_NumberOfTimeSteps, loads);
  m_CurrentBodyForceCoefficient = m_BodyForceCoefficient;

  auto start = Clock::now();
  this->InitializeConcentration();
  m_InfiltrationPhaseTimes.initialConcentration += SecondsSince(start);
  start = Clock::now();
  this->PrepareDiffusion();
  m_InfiltrationPhaseTimes.prepareDiffusion += SecondsSince(start);

  Log *        log = Log::GetInstance();
  float        t = 0.0f;
  unsigned int done = 0;
  for (unsigned int k = 0; k < m_NumberOfTimeSteps; ++k)
  {
    {
      std::ostringstream message;
      message << "  * Infiltration update at t = " << t << "\n";
      log->WriteString(message.str());
    }
    ShowProgress("Infiltration: step", k + 1, m_NumberOfTimeSteps);
    // The snapshot shows the concentration before this step's update.
    if (m_EarlyInfiltrationImage.IsNull() && t >= m_EarlyTime)
    {
      std::ostringstream message;
      message << "  - Storing early infiltration values at t = " << t << "\n";
      log->WriteString(message.str());
      start = Clock::now();
      m_EarlyInfiltrationImage = this->RasterizeConcentration(m_Concentration, infiltration::ConcentrationVariance);
      m_InfiltrationPhaseTimes.concentrationRasterization += SecondsSince(start);
    }
    this->InfiltrationUpdate();
    ++m_InfiltrationPhaseTimes.timeSteps;
    if (k % interval == 0 && done < loads)
    {
      this->ApplyBodyForces(true);
      ++done;
    }
    t += m_TimeStep;
  }
  // Loads the time steps had no room for; the tensors and labels stay as the
  // last re-warp left them.
  while (done < loads)
  {
    this->ApplyBodyForces(false);
    ++done;
  }

  start = Clock::now();
  m_InfiltrationImage = this->RasterizeConcentration(m_Concentration, infiltration::ConcentrationVariance);
  m_InfiltrationPhaseTimes.concentrationRasterization += SecondsSince(start);

  m_DomainMesh.reset();
  m_SimulationMesh->Clear();
  m_StepField = nullptr;
  m_CurrentDTImage = nullptr;
  m_CurrentLabels = nullptr;
  m_Surfaces.tumorDistance = nullptr;
  m_Surfaces.fluidDistance = nullptr;
  m_ElementTensors = std::vector<Matrix3>();
  m_Diffusion.Clear();
  m_DiffusionMatrix.Clear();

  start = Clock::now();
  m_InverseDeformationField = BlurDisplacementField(m_InverseDeformationField, infiltration::FinalFieldSigma);
  m_DeformationField = BlurDisplacementField(m_DeformationField, infiltration::FinalFieldSigma);
  m_InfiltrationPhaseTimes.finalSmoothing += SecondsSince(start);

  infiltration = m_InfiltrationImage;
}

} // namespace vexa
