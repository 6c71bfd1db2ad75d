#include "kelvane/RunSimulation.h"

#include "common/AtomicFile.h"
#include "common/BackgroundWrites.h"
#include "common/Log.h"
#include "common/ParallelFor.h"
#include "common/PathUtilities.h"
#include "imaging/MRImageSynthesis.h"
#include "imaging/TissueProbabilities.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"
#include "kelvane/ImagingStage.h"
#include "kelvane/InfiltrationStage.h"
#include "kelvane/InputDataset.h"
#include "kelvane/MassEffectStage.h"
#include "kelvane/SimulationData.h"
#include "kelvane/StartUpChecks.h"
#include "params/ParametersXML.h"

#include "itkMultiThreaderBase.h"
#include "itkOutputWindow.h"
#include "itkTextOutput.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vexa
{

namespace
{

std::string
WithTrailingSlash(std::string path)
{
  if (path.empty() || path.back() != '/')
  {
    path += '/';
  }
  return path;
}

constexpr unsigned int MaximumNumberOfThreads = 1024;
// Degree 32 already has 6545 monomials per voxel.
constexpr unsigned int MaximumBiasDegree = 32;

// Settings that CheckValues lets through but a run cannot use. Written so that
// NaN fails each comparison.
void
CheckRunSettings(SimulationData & data)
{
  const ZuvazAzoulationParameters * p = data.Parameters;
  if (p->GetInfiltrationIterations() < 2)
  {
    throw std::runtime_error("Need at least two infiltration steps");
  }
  // The generator steps its clock in single precision and takes the early map
  // at the start of a step: an early time past the start of the last step, or
  // one the summed clock falls just short of, would leave the run without it
  // after all the mechanics.
  const float endTime = static_cast<float>(p->GetInfiltrationTimeStep() * p->GetInfiltrationIterations());
  if (!(p->GetInfiltrationEarlyTime() < endTime) ||
      !TumorEdemaInfiltrationGenerator::IsEarlyTimeReached(static_cast<float>(p->GetInfiltrationEarlyTime()),
                                                           static_cast<float>(p->GetInfiltrationTimeStep()),
                                                           static_cast<unsigned int>(p->GetInfiltrationIterations())))
  {
    throw std::runtime_error("Early infiltration time is invalid");
  }
  if (!(p->GetDeformationKappa() > 0.0))
  {
    throw std::runtime_error("Deformation kappa must be > 0");
  }
  if (!(p->GetDeformationDamping() > 0.0))
  {
    throw std::runtime_error("Deformation damping must be > 0");
  }
  // An infinite constant turns the mechanics into NaN, which the solver's
  // matrix routines abort on.
  if (!std::isfinite(p->GetDeformationKappa()) || !std::isfinite(p->GetDeformationDamping()))
  {
    throw std::runtime_error("Deformation kappa and damping must be finite");
  }
  // The unsigned settings are read with atol, so "-1" arrives as 4294967295:
  // as a thread count or a bias degree that would exhaust the machine.
  if (p->GetNumberOfThreads() > MaximumNumberOfThreads)
  {
    throw std::runtime_error("Number of simulation threads must be at most " + std::to_string(MaximumNumberOfThreads));
  }
  // Threads beyond the machine's only add waiting; the results do not
  // depend on the count.
  const unsigned int hardware = std::max(2u, std::thread::hardware_concurrency());
  if (p->GetNumberOfThreads() > hardware)
  {
    Log::GetInstance()->WriteString("Number of simulation threads capped at " + std::to_string(hardware) +
                                    ", the number of hardware threads\n");
    data.Parameters->SetNumberOfThreads(hardware);
  }
  for (unsigned int degree :
       { p->GetGadMaxBiasDegree(), p->GetT1MaxBiasDegree(), p->GetT2MaxBiasDegree(), p->GetFLAIRMaxBiasDegree() })
  {
    if (degree > MaximumBiasDegree)
    {
      throw std::runtime_error("Max bias degree must be at most " + std::to_string(MaximumBiasDegree));
    }
  }
  if (!ParseEnhancementMode(p->GetContrastEnhancementType(), data.ContrastEnhancement))
  {
    throw std::runtime_error("Unknown contrast enhancement mode");
  }
  SolverMethodOf(p->GetDeformationSolver(), "deformation-solver");
  SolverMethodOf(p->GetInfiltrationSolver(), "infiltration-solver");
  if (!(p->GetSolverTolerance() > 0.0))
  {
    throw std::runtime_error("solver-tolerance must be > 0");
  }
  if (p->GetSolverMaxIterations() < 1)
  {
    throw std::runtime_error("solver-max-iterations must be at least 1");
  }
  NoiseModel noise;
  if (!ParseNoiseModel(p->GetNoiseModel(), noise))
  {
    throw std::runtime_error("Unknown noise model \"" + p->GetNoiseModel() +
                             "\" in <noise-model>: expected gaussian or rician");
  }
  if (!(p->GetEdemaThreshold() > 0.0 && p->GetEdemaThreshold() <= 1.0))
  {
    std::ostringstream message;
    message << "Edema threshold must lie in (0, 1]: <edema-threshold> is " << p->GetEdemaThreshold();
    throw std::runtime_error(message.str());
  }
}

void
WriteTimingLine(Timer & timer)
{
  timer.Stop();
  Log *              log = Log::GetInstance();
  std::ostringstream hours;
  hours << "All simulation processes took " << timer.GetHours() << " hours, ";
  log->WriteString(hours.str());
  std::ostringstream minutes;
  minutes << timer.GetMinutes() << " minutes, ";
  log->WriteString(minutes.str());
  std::ostringstream seconds;
  seconds << timer.GetSeconds() << " seconds\n";
  log->WriteString(seconds.str());
}

} // namespace

bool
RunSimulation(ZuvazAzoulationParameters * parameters, std::vector<std::pair<std::string, double>> * stageTimes)
{
  if (parameters == nullptr)
  {
    throw std::runtime_error("Invalid parameter values");
  }
  if (!parameters->CheckValues())
  {
    throw std::runtime_error("Invalid parameter values\n" + parameters->DescribeInvalidValue());
  }
  // Every output file name starts with the dataset name; a "/" in it would
  // place files outside the output directory.
  if (parameters->GetDatasetName().find('/') != std::string::npos)
  {
    throw std::runtime_error("Invalid dataset name \"" + parameters->GetDatasetName() +
                             "\": it must not contain \"/\"");
  }
  itk::OutputWindow::SetInstance(itk::TextOutput::New());

  SimulationData data(parameters);
  data.OutputPath = WithTrailingSlash(parameters->GetOutputDirectory());
  if (!MakeDirectory(data.OutputPath.c_str()))
  {
    return false;
  }
  data.DatasetName = parameters->GetDatasetName();
  CheckOutputDirectory(data.OutputPath, data.DatasetName);

  // A copy of the settings beside the results. The values passed the check
  // above, so only a write failure (raised) can stop it.
  WriteParametersXML((data.OutputPath + data.DatasetName + ".xml").c_str(), parameters);

  Log * log = Log::GetInstance();
  log->SetEcho(true);
  log->SetOutputFileName(data.OutputPath + "kelvane_" + data.DatasetName + ".log");
  log->WriteString("kelvane " KELVANE_VERSION ", brain tumour MR image simulator\n");

  // The listing goes to the console and, without a second echo, to the file.
  parameters->PrintParameters(std::cout);
  parameters->PrintParameters(log->GetStream());
  log->WriteString("\n");

  data.InputPath = WithTrailingSlash(parameters->GetInputDirectory());
  CheckRunSettings(data);
  CheckFreeSpace(data.OutputPath, data.InputPath + "labels.mha");

  // ITK's filters otherwise take every core of the machine, whatever the run
  // was given; their results do not depend on the count.
  struct ItkThreadsRestored
  {
    unsigned int previous = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
    ~ItkThreadsRestored() { itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(previous); }
  } itkThreadsRestored;
  if (parameters->GetNumberOfThreads() > 0)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(ResolveThreadCount(*parameters));
  }

  // Output files are written in the background; a run ends only when they
  // are all on disk, and a failing stage first lets the queued writes finish.
  BackgroundWrites::SetNumberOfWorkers(std::min(8u, ResolveThreadCount(*parameters)));
  struct BackgroundWritesOff
  {
    ~BackgroundWritesOff() { BackgroundWrites::SetNumberOfWorkers(0); }
  } backgroundWritesOff;

  using Clock = std::chrono::steady_clock;
  Clock::time_point lap = Clock::now();
  auto              stageDone = [&](const char * stage)
  {
    const Clock::time_point now = Clock::now();
    if (stageTimes != nullptr)
    {
      stageTimes->emplace_back(stage, std::chrono::duration<double>(now - lap).count());
    }
    lap = now;
  };
  // Each stage reads what the stages before it left in the run's data and
  // adds what it creates. The textures are needed only by the synthesis,
  // after the mechanics' memory peak.
  LoadInputDataset(data, true);
  stageDone("loading the dataset");
  RunMassEffectStage(data);
  data.HealthyMesh = nullptr;
  stageDone("mass effect");
  RunTensorStage(data);
  RunInfiltrationStage(data);
  stageDone("tensors and infiltration");
  // Volumes without a reader after the mechanics leave before the textures
  // and the class volumes come in.
  data.WarpedTensors = nullptr;
  data.MeanDiffusivity = nullptr;
  data.MassEffectInverseDeformation = nullptr;
  data.MassEffectMesh = nullptr;
  ReadDeferredTextures(data);
  RunImagingStage(data);
  BackgroundWrites::Wait();
  stageDone("probabilities, images and truth");

  WriteTimingLine(data.RunTimer);
  // The log is written as the run goes; on a full disk its stream fails
  // without a word, which must not pass for a complete run.
  if (!log->GetStream().good())
  {
    RaiseWriteError(data.OutputPath + "kelvane_" + data.DatasetName + ".log", "the log could not be written whole");
  }
  return true;
}

} // namespace vexa
