#include "kelvane/InfiltrationStage.h"

#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/Log.h"
#include "common/Units.h"
#include "common/ParallelFor.h"
#include "dti/DTImageWriter.h"
#include "common/BackgroundWrites.h"
#include "dti/DTImageDestructiveWarpFilter.h"
#include "common/DanielssonDistanceMap.h"
#include "common/ImageIO.h"
#include "kelvane/MassEffectStage.h"
#include "kelvane/SimulationData.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include <memory>
#include <vector>

namespace vexa
{

void
RunTensorStage(const std::string &        outputPrefix,
               const LabelImageType *     seed,
               TensorImageType::Pointer & tensors,
               DisplacementFieldType *    deformation,
               DisplacementFieldType *    inverseDeformation)
{
  Log::GetInstance()->WriteString("Modifying tensors in tumor seed region...\n");
  if (tensors.IsNull() || seed == nullptr || deformation == nullptr || inverseDeformation == nullptr)
  {
    vexaExceptionMacro("Tensor stage: the tensors, the tumour seed and both mass-effect fields are needed");
  }
  // Seed and tensors are paired voxel by voxel.
  if (!SameGrid(seed, tensors))
  {
    vexaExceptionMacro("Tensor stage: the tumour seed ("
                       << DescribeGrid(seed) << ") does not lie on the grid of the tensors (" << DescribeGrid(tensors)
                       << ")");
  }
  {
    const std::size_t                voxels = tensors->GetLargestPossibleRegion().GetNumberOfPixels();
    const unsigned char *            s = seed->GetBufferPointer();
    DiffusionTensor *                t = tensors->GetBufferPointer();
    DiffusionTensor::FixedMatrixType identity;
    identity.set_identity();
    for (std::size_t v = 0; v < voxels; ++v)
    {
      if (s[v] != 0)
      {
        t[v].SetMatrix(identity);
      }
    }
    tensors->Modified();
  }

  Log::GetInstance()->WriteString("Warping and destroying DTI...\n");
  DTImageDestructiveWarpFilter::Pointer warp = DTImageDestructiveWarpFilter::New();
  warp->SetInput(tensors);
  warp->SetDeformationField(deformation);
  warp->SetInverseDeformationField(inverseDeformation);
  warp->Update();
  tensors = warp->GetOutput();
  tensors->DisconnectPipeline();
  warp = nullptr;

  BackgroundWrites::Submit(
    [file = outputPrefix + "_modified_dti.mha", view = ShareImagePixels(tensors.GetPointer())]
    {
      DTImageWriter::Pointer writer = DTImageWriter::New();
      writer->SetInput(view);
      writer->WriteFile(file.c_str());
    });
}

void
RunInfiltrationStage(const ZuvazAzoulationParameters &         parameters,
                     const std::string &                       outputPrefix,
                     LabelImageType::Pointer &                 labels,
                     vtkSmartPointer<vtkUnstructuredGrid> &    mesh,
                     TensorImageType *                         tensors,
                     const DynArray<FloatImageType::Pointer> & probabilities,
                     DisplacementFieldType::Pointer &          bodyForceDeformation,
                     FloatImageType::Pointer &                 infiltration,
                     FloatImageType::Pointer &                 earlyInfiltration)
{
  Log::GetInstance()->WriteString("Estimating infiltration...\n");
  if (labels.IsNull())
  {
    vexaExceptionMacro("Infiltration: no labels");
  }
  // The masking pairs the probability maps with the infiltration voxel by voxel.
  for (unsigned int m = 0; m < probabilities.GetSize(); ++m)
  {
    if (probabilities[m].IsNull() || !SameGrid(probabilities[m], labels))
    {
      vexaExceptionMacro("Infiltration: probability map "
                         << m << " ("
                         << (probabilities[m].IsNull() ? std::string("missing") : DescribeGrid(probabilities[m]))
                         << ") does not lie on the grid of the labels (" << DescribeGrid(labels) << ")");
    }
  }

  auto generator = std::make_unique<TumorEdemaInfiltrationGenerator>();
  generator->SetLabelImage(labels);
  generator->SetInitialMesh(mesh);
  generator->SetDTImage(tensors);
  generator->SetReactionCoefficient(static_cast<float>(parameters.GetInfiltrationReactionCoefficient()));
  generator->SetWhiteMatterTensorMultiplier(static_cast<float>(parameters.GetWhiteMatterTensorMultiplier()));
  generator->SetGrayMatterTensorMultiplier(static_cast<float>(parameters.GetGrayMatterTensorMultiplier()));
  generator->SetTimeStep(static_cast<float>(parameters.GetInfiltrationTimeStep()));
  generator->SetNumberOfTimeSteps(static_cast<unsigned int>(parameters.GetInfiltrationIterations()));
  generator->SetEarlyTime(static_cast<float>(parameters.GetInfiltrationEarlyTime()));
  generator->SetBodyForceCoefficient(static_cast<float>(KilopascalsToMegapascals(parameters.GetInfiltrationBodyForceCoefficient())));
  generator->SetBodyForceDamping(static_cast<float>(parameters.GetInfiltrationBodyForceDamping()));
  generator->SetIterations(static_cast<unsigned int>(parameters.GetInfiltrationBodyForceIterations()));
  generator->SetInfiltrationSolverIterations(static_cast<unsigned int>(parameters.GetInfiltrationSolverIterations()));
  ConfigureMechanics(parameters, *generator);
  generator->SetInfiltrationSolver(SolverMethodOf(parameters.GetInfiltrationSolver(), "infiltration-solver"));

  generator->ComputeInfiltration(infiltration);
  // No later stage asks for the maps of the labels.
  DanielssonDistanceMap::ReleaseCache();
  earlyInfiltration = generator->GetEarlyInfiltration();
  // The run's start-up check rules this out; called on its own, the stage
  // refuses rather than write or hand on an early map it does not have.
  if (earlyInfiltration.IsNull())
  {
    vexaExceptionMacro("Infiltration: the early infiltration time "
                       << parameters.GetInfiltrationEarlyTime() << " is never reached by "
                       << parameters.GetInfiltrationIterations() << " steps of " << parameters.GetInfiltrationTimeStep()
                       << " (the early map is taken at the start of a step)");
  }

  Log::GetInstance()->WriteString("Applying infiltration body forces...\n");
  bodyForceDeformation = generator->GetDeformation();
  mesh = generator->GetMesh()->GetVTKMesh();
  labels = TumorEdemaInfiltrationGenerator::WarpLabels(labels, bodyForceDeformation);

  WriteInBackground(outputPrefix + "_warped_labels2.mha", labels.GetPointer());
  WriteInBackground(outputPrefix + "_def2.mha", bodyForceDeformation.GetPointer());
  WriteInBackground(outputPrefix + "_def2_inverse.mha", generator->GetInverseDeformation());

  // No tissue at all (every probability 0): no infiltration either.
  {
    const std::size_t          voxels = earlyInfiltration->GetLargestPossibleRegion().GetNumberOfPixels();
    float *                    early = earlyInfiltration->GetBufferPointer();
    float *                    final = infiltration->GetBufferPointer();
    std::vector<const float *> maps;
    for (unsigned int m = 0; m < probabilities.GetSize(); ++m)
    {
      maps.push_back(probabilities[m]->GetBufferPointer());
    }
    ParallelFor(ResolveThreadCount(parameters),
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t v = begin; v < end; ++v)
                  {
                    float sum = 0.0f;
                    for (const float * map : maps)
                    {
                      sum += map[v];
                    }
                    if (sum < 1e-10f)
                    {
                      final[v] = 0.0f;
                      early[v] = 0.0f;
                    }
                  }
                });
  }

  // The probabilities clamp the early map in place: they wait for this write.
  WriteInBackground(outputPrefix + "_infil.mha", infiltration.GetPointer(), WriteRescaledImage);
  WriteInBackground(outputPrefix + "_early_infil.mha", earlyInfiltration.GetPointer(), WriteRescaledImage);
  generator.reset();
}

void
RunTensorAndInfiltrationStages(SimulationData & data)
{
  const std::string prefix = data.OutputPath + data.DatasetName;
  RunTensorStage(prefix, data.Seed, data.Tensors, data.MassEffectDeformation, data.MassEffectInverseDeformation);
  RunInfiltrationStage(*data.Parameters,
                       prefix,
                       data.Labels,
                       data.Mesh,
                       data.Tensors,
                       data.Probabilities,
                       data.BodyForceDeformation,
                       data.Infiltration,
                       data.EarlyInfiltration);
}

} // namespace vexa
