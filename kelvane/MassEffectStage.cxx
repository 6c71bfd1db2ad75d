/*
 * Turns the healthy labels, seed and mesh in the run's data into a deformed anatomy by marking the
 * tumour, solving the mechanics and warping the labels with the resulting displacement.
 * RunMassEffectStage needs the dataset loaded first, and its results go back into the same
 * SimulationData for the stages after it. Its generator takes the elastic and solver settings
 * through ConfigureMechanics, which in turn reads the solver name with SolverMethodOf.
 */
#include "kelvane/MassEffectStage.h"

#include "common/BackgroundWrites.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/Units.h"
#include "kelvane/SimulationData.h"
#include "masseffect/TumorMassEffectGenerator.h"
#include "warp/DisplacementFields.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace vexa
{

// The check of the run's settings calls this for both solver parameters and drops the result, so a
// misspelt name stops the run before the dataset is loaded.
TumorMassEffectGenerator::SolverMethod
SolverMethodOf(const std::string & name, const char * element)
{
  TumorMassEffectGenerator::SolverMethod method = TumorMassEffectGenerator::SolverMethod::JacobiGMRES;
  if (!TumorMassEffectGenerator::ParseSolverMethod(name, method))
  {
    throw std::runtime_error(std::string("Unknown ") + element + " \"" + name + "\" (jacobi-gmres or cg)");
  }
  return method;
}

void
ConfigureMechanics(const ZuvazAzoulationParameters & parameters, TumorMassEffectGenerator & generator)
{
  // Moduli arrive in pascals and leave in megapascals, the unit the initial pressure is also given
  // in: 2000 Pa becomes 0.002 MPa. Poisson ratios have no unit and pass unscaled.
  generator.SetBrainElasticity(static_cast<float>(PascalsToMegapascals(parameters.GetBrainYoungModulus())),
                               static_cast<float>(parameters.GetBrainPoissonRatio()));
  generator.SetFalxElasticity(static_cast<float>(PascalsToMegapascals(parameters.GetFalxYoungModulus())),
                              static_cast<float>(parameters.GetFalxPoissonRatio()));
  generator.SetQHullFlag(parameters.GetQHullFlag());
  generator.SetSolverIterations(static_cast<unsigned int>(parameters.GetDeformationSolverIterations()));
  generator.SetNumberOfThreads(ResolveThreadCount(parameters));
  generator.SetDeformationSolver(SolverMethodOf(parameters.GetDeformationSolver(), "deformation-solver"));
  // RunSimulation refuses a tolerance that is not above 0 and an iteration cap below 1 before the
  // stages start, so neither is checked again here.
  generator.SetSolverTolerance(parameters.GetSolverTolerance());
  generator.SetSolverMaxIterations(static_cast<unsigned int>(parameters.GetSolverMaxIterations()));
}

void
RunMassEffectStage(SimulationData & data)
{
  Log::GetInstance()->WriteString("Mass effect simulation...\n");
  const LabelImageType * seed = data.Seed;
  if (data.HealthyLabels.IsNull() || seed == nullptr)
  {
    vexaExceptionMacro("Mass effect: the labels and the tumour seed are both needed");
  }
  // Seed and labels are paired voxel by voxel.
  if (!SameGrid(seed, data.HealthyLabels))
  {
    vexaExceptionMacro("Mass effect: the tumour seed (" << DescribeGrid(seed)
                                                        << ") does not lie on the grid of the labels ("
                                                        << DescribeGrid(data.HealthyLabels) << ")");
  }
  // On a copy, so that the healthy labels stay what the dataset gave.
  LabelImageType::Pointer labels = NewImageOnGrid<LabelImageType>(data.HealthyLabels.GetPointer());
  std::memcpy(labels->GetBufferPointer(),
              data.HealthyLabels->GetBufferPointer(),
              labels->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(LabelImageType::PixelType));
  {
    // Both iterators step together but the loop tests the seed's end alone; the grid check above
    // is what keeps the label iterator inside its image.
    itk::ImageRegionConstIterator<LabelImageType> s(seed, seed->GetLargestPossibleRegion());
    itk::ImageRegionIterator<LabelImageType>      l(labels, labels->GetLargestPossibleRegion());
    for (; !s.IsAtEnd(); ++s, ++l)
    {
      // Any nonzero seed value counts, and the tumour label replaces whatever tissue or background
      // the voxel held.
      if (s.Get() != 0)
      {
        l.Set(TumorMassEffectGenerator::TumorLabel);
      }
    }
  }

  const ZuvazAzoulationParameters & parameters = *data.Parameters;
  auto                              generator = std::make_unique<TumorMassEffectGenerator>();
  generator->SetKappa(static_cast<float>(parameters.GetDeformationKappa()));
  generator->SetDamping(static_cast<float>(parameters.GetDeformationDamping()));
  generator->SetLabelImage(labels);
  generator->SetInitialMesh(data.HealthyMesh);
  generator->SetIterations(static_cast<unsigned int>(parameters.GetDeformationIterations()));
  // Pressure is given in kilopascals, unlike the moduli, hence the other conversion: 2 kPa becomes
  // 0.002 MPa.
  generator->SetInitialPressure(
    static_cast<float>(KilopascalsToMegapascals(parameters.GetDeformationInitialPressure())));
  ConfigureMechanics(parameters, *generator);

  generator->ComputeDeformation();
  data.MassEffectDeformation = generator->GetDeformation();
  data.MassEffectInverseDeformation = generator->GetInverseDeformation();
  data.MassEffectMesh = generator->GetMesh()->GetVTKMesh();

  // Warps the copy that carries the tumour label, not the healthy labels, so the tumour moves with
  // the tissue around it.
  data.MassEffectLabels = WarpLabels(labels, data.MassEffectDeformation);

  // RunSimulation ends the output path with a slash, so "out/" and "case1" give
  // "out/case1_def1.mha".
  const std::string prefix = data.OutputPath + data.DatasetName;
  WriteInBackground(prefix + "_warped_labels1.mha", data.MassEffectLabels.GetPointer());
  WriteInBackground(prefix + "_def1.mha", data.MassEffectDeformation.GetPointer());
  WriteInBackground(prefix + "_def1_inverse.mha", generator->GetInverseDeformation());
  generator.reset();
}

} // namespace vexa
