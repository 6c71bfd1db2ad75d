/*
 * Prepares the diffusion tensors for the deformed anatomy, then simulates how the tumour
 * infiltrates it and pushes on it. The two stages meet only in the run's data: the tensor stage
 * leaves WarpedTensors, which the infiltration stage feeds to its generator, so the tensor stage
 * has to run first. Both also need results of the mass effect: its deformation fields for the
 * tensors, its labels and mesh for the infiltration. Images are queued for writing in the
 * background while the run goes on, so pixels shared with a queued write must not change
 * afterwards.
 */
#include "kelvane/InfiltrationStage.h"

#include "common/BackgroundWrites.h"
#include "common/DanielssonDistanceMap.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "common/Log.h"
#include "common/ParallelFor.h"
#include "common/Units.h"
#include "dti/DTImageDestructiveWarpFilter.h"
#include "dti/DTImageWriter.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"
#include "kelvane/MassEffectStage.h"
#include "kelvane/SimulationData.h"
#include "warp/DisplacementFields.h"

#include <memory>
#include <utility>
#include <vector>

namespace vexa
{

namespace
{

// Where all probability maps together stay below this there is no tissue, and
// so no infiltration.
constexpr float NoTissueFloor = 1e-10f;

} // namespace

// Every check comes before the tensors are moved out of the run's data, so a refused call leaves
// them there. After that move Tensors is empty, and a second call would be refused for missing
// tensors.
void
RunTensorStage(SimulationData & data)
{
  Log::GetInstance()->WriteString("Modifying tensors in tumor seed region...\n");
  const LabelImageType *  seed = data.Seed;
  DisplacementFieldType * deformation = data.MassEffectDeformation;
  DisplacementFieldType * inverseDeformation = data.MassEffectInverseDeformation;
  if (data.Tensors.IsNull() || seed == nullptr || deformation == nullptr || inverseDeformation == nullptr)
  {
    vexaExceptionMacro("Tensor stage: the tensors, the tumour seed and both mass-effect fields are needed");
  }
  // Seed and tensors are paired voxel by voxel.
  if (!SameGrid(seed, data.Tensors))
  {
    vexaExceptionMacro("Tensor stage: the tumour seed (" << DescribeGrid(seed)
                                                         << ") does not lie on the grid of the tensors ("
                                                         << DescribeGrid(data.Tensors) << ")");
  }
  // Changed in place below; nothing reads the tensors as loaded after this.
  TensorImageType::Pointer tensors = std::move(data.Tensors);
  {
    // One flat index serves both buffers. That holds only because the grids were compared above.
    const std::size_t                voxels = tensors->GetLargestPossibleRegion().GetNumberOfPixels();
    const unsigned char *            s = seed->GetBufferPointer();
    DiffusionTensor *                t = tensors->GetBufferPointer();
    // The identity goes in after NormalizeTensors has divided the dataset by three times its
    // largest mean diffusivity, and so is not scaled itself. The strongest tissue then has a mean
    // diffusivity of 1/3, while a seed voxel gets 1, the same in every direction.
    DiffusionTensor::FixedMatrixType identity;
    identity.set_identity();
    for (std::size_t v = 0; v < voxels; ++v)
    {
      // Any nonzero value counts as seed, not just 1.
      if (s[v] != 0)
      {
        t[v].SetMatrix(identity);
      }
    }
    // Writing through the raw buffer does not touch ITK's modification time, so the change has to
    // be announced by hand.
    tensors->Modified();
  }

  Log::GetInstance()->WriteString("Warping and destroying DTI...\n");
  DTImageDestructiveWarpFilter::Pointer warp = DTImageDestructiveWarpFilter::New();
  warp->SetInput(tensors);
  warp->SetDeformationField(deformation);
  warp->SetInverseDeformationField(inverseDeformation);
  warp->Update();
  tensors = warp->GetOutput();
  // Cuts the image loose from the filter, so that it stands alone once the filter is gone and no
  // later update can run the warp again.
  tensors->DisconnectPipeline();
  // The variable now names the warped image, so dropping the filter also drops its hold on the
  // tensors from before the warp.
  warp = nullptr;
  data.WarpedTensors = tensors;

  // The task owns its file name and its view of the image, and so depends on no local variable.
  // The view shares pixels with WarpedTensors, which must therefore not be changed in place while
  // the write is pending.
  BackgroundWrites::Submit(
    [file = data.OutputPath + data.DatasetName + "_modified_dti.mha", view = ShareImagePixels(tensors.GetPointer())]
    {
      DTImageWriter::Pointer writer = DTImageWriter::New();
      writer->SetInput(view);
      writer->WriteFile(file.c_str());
    });
}

void
RunInfiltrationStage(SimulationData & data)
{
  Log::GetInstance()->WriteString("Estimating infiltration...\n");
  const ZuvazAzoulationParameters &         parameters = *data.Parameters;
  const std::string                         outputPrefix = data.OutputPath + data.DatasetName;
  const LabelImageType *                    labels = data.MassEffectLabels;
  const DynArray<FloatImageType::Pointer> & probabilities = data.Probabilities;
  if (labels == nullptr)
  {
    vexaExceptionMacro("Infiltration: no labels");
  }
  // The masking pairs the probability maps with the infiltration voxel by voxel.
  for (unsigned int m = 0; m < probabilities.GetSize(); ++m)
  {
    // The null test comes first, so the grids are compared only for a map that exists.
    if (probabilities[m].IsNull() || !SameGrid(probabilities[m], labels))
    {
      vexaExceptionMacro("Infiltration: probability map "
                         << m << " ("
                         << (probabilities[m].IsNull() ? std::string("missing") : DescribeGrid(probabilities[m]))
                         << ") does not lie on the grid of the labels (" << DescribeGrid(labels) << ")");
    }
  }

  auto generator = std::make_unique<TumorEdemaInfiltrationGenerator>();
  generator->SetLabelImage(data.MassEffectLabels);
  generator->SetInitialMesh(data.MassEffectMesh);
  generator->SetDTImage(data.WarpedTensors);
  generator->SetReactionCoefficient(static_cast<float>(parameters.GetInfiltrationReactionCoefficient()));
  generator->SetWhiteMatterTensorMultiplier(static_cast<float>(parameters.GetWhiteMatterTensorMultiplier()));
  generator->SetGrayMatterTensorMultiplier(static_cast<float>(parameters.GetGrayMatterTensorMultiplier()));
  generator->SetTimeStep(static_cast<float>(parameters.GetInfiltrationTimeStep()));
  generator->SetNumberOfTimeSteps(static_cast<unsigned int>(parameters.GetInfiltrationIterations()));
  // The early map is taken at the start of a step, so this time must not lie beyond the last
  // start. With time counted from 0, 10 steps of 0.5 start at 0 to 4.5, and an early time of 5 is
  // never reached.
  generator->SetEarlyTime(static_cast<float>(parameters.GetInfiltrationEarlyTime()));
  // The body-force coefficient weighs the concentration gradient like the
  // mass effect's pressure, and is given in the same unit.
  generator->SetBodyForceCoefficient(
    static_cast<float>(KilopascalsToMegapascals(parameters.GetInfiltrationBodyForceCoefficient())));
  generator->SetBodyForceDamping(static_cast<float>(parameters.GetInfiltrationBodyForceDamping()));
  generator->SetIterations(static_cast<unsigned int>(parameters.GetInfiltrationBodyForceIterations()));
  generator->SetInfiltrationSolverIterations(static_cast<unsigned int>(parameters.GetInfiltrationSolverIterations()));
  ConfigureMechanics(parameters, *generator);
  generator->SetInfiltrationSolver(SolverMethodOf(parameters.GetInfiltrationSolver(), "infiltration-solver"));

  FloatImageType::Pointer infiltration;
  generator->ComputeInfiltration(infiltration);
  // No later stage asks for the maps of the labels.
  DanielssonDistanceMap::ReleaseCache();
  // Null here means that the time loop never took the early map. The test below stands ahead of
  // the first write and of the first result stored in the run's data.
  FloatImageType::Pointer earlyInfiltration = generator->GetEarlyInfiltration();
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
  data.BodyForceDeformation = generator->GetDeformation();
  data.FinalMesh = generator->GetMesh()->GetVTKMesh();
  // The labels already carry the mass effect, so warping them by the body-force field alone gives
  // the anatomy after both deformations.
  data.FinalLabels = WarpLabels(labels, data.BodyForceDeformation);

  WriteInBackground(outputPrefix + "_warped_labels2.mha", data.FinalLabels.GetPointer());
  WriteInBackground(outputPrefix + "_def2.mha", data.BodyForceDeformation.GetPointer());
  // The inverse field goes to its file only; unlike the forward one it is not kept in the run's
  // data.
  WriteInBackground(outputPrefix + "_def2_inverse.mha", generator->GetInverseDeformation());

  // No tissue at all (every probability 0): no infiltration either.
  {
    const std::size_t          voxels = earlyInfiltration->GetLargestPossibleRegion().GetNumberOfPixels();
    float *                    early = earlyInfiltration->GetBufferPointer();
    float *                    final = infiltration->GetBufferPointer();
    // Plain pointers spare the voxel loop the smart pointers; the images stay alive through the
    // run's data.
    std::vector<const float *> maps;
    for (unsigned int m = 0; m < probabilities.GetSize(); ++m)
    {
      maps.push_back(probabilities[m]->GetBufferPointer());
    }
    // Each worker writes only the voxels of its own range and just reads the maps, so no locking
    // is needed.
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
                    // All maps count here, the vessels included, unlike in CleanTumorSeed. The
                    // smallest nonzero byte in a map file becomes 1/255, about 0.004, far above
                    // the floor, so a single such map is enough to keep the infiltration.
                    if (sum < NoTissueFloor)
                    {
                      final[v] = 0.0f;
                      early[v] = 0.0f;
                    }
                  }
                });
  }

  // The probabilities clamp the early map in place, so its write keeps a copy
  // of its own rather than hold the run up until every queued write is done.
  WriteInBackground(outputPrefix + "_infil.mha", infiltration.GetPointer(), WriteRescaledImage);
  // Both infiltration writes are queued after the masking, so the files show the same zeroed
  // voxels that the later stages receive.
  WriteInBackground(outputPrefix + "_early_infil.mha",
                    CopyImagePixels(earlyInfiltration.GetPointer()).GetPointer(),
                    WriteRescaledImage);
  data.Infiltration = infiltration;
  data.EarlyInfiltration = earlyInfiltration;
  // The generator can go only now that its mesh, deformation and inverse have been fetched.
  generator.reset();
}

} // namespace vexa
