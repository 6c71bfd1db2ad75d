#ifndef vexa_SimulationData_h
#define vexa_SimulationData_h

#include "common/DynArray.h"
#include "common/ImageIO.h"
#include "common/ImageTypes.h"
#include "common/Timer.h"
#include "dti/DiffusionTensor.h"
#include "imaging/EnhancementMode.h"
#include "imaging/TissueProbabilities.h"
#include "params/ZuvazAzoulationParameters.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>
#include <vector>

namespace vexa
{

/** What one simulation run keeps alive from the stage that creates it to the
 * end of the run. Start-up fills the first block; each stage reads what the
 * stages before it left and adds its results under their own names, as smart
 * pointers, so that they are released when the run ends or unwinds (or
 * earlier, by the run, once they have no later reader). */
struct SimulationData
{
  explicit SimulationData(ZuvazAzoulationParameters * parameters)
    : Parameters(parameters)
  {
  }

  // Start-up.
  ZuvazAzoulationParameters::Pointer Parameters;
  std::string                        OutputPath; // output directory with a trailing "/"
  std::string                        DatasetName;
  std::string                        InputPath; // input directory with a trailing "/"
  EnhancementMode                    ContrastEnhancement = EnhancementMode::Ring;
  Timer                              RunTimer; // started on construction

  // Dataset loading (InputDataset.h).
  vtkSmartPointer<vtkUnstructuredGrid> HealthyMesh;
  LabelImageType::Pointer              HealthyLabels;
  DynArray<FloatImageType::Pointer>    Probabilities;   // white, grey, CSF, dura, vessel; 0..1
  LabelImageType::Pointer              Seed;            // cleaned
  TensorImageType::Pointer             Tensors;         // largest mean diffusivity 1/3
  FloatImageType::Pointer              MeanDiffusivity; // of the tensors as read
  DynArray<FloatImageType::Pointer>    T1Textures;      // classes 1..5, the core (6) when given
  DynArray<FloatImageType::Pointer>    T2Textures;      // classes 1..5, the core (6) when given
  DynArray<FloatImageType::Pointer>    GadTextures;     // the T1 textures again, class 6, the T1 core
  DynArray<FloatImageType::Pointer>    FLAIRTextures;   // classes 1..5, the core (6) when given
  FloatImageType::Pointer              T1Background;
  FloatImageType::Pointer              T2Background;
  bool                                 TexturesDeferred = false; // headers checked, pixels not yet read
  std::vector<FileStamp>               CheckedTextures;          // stamps of the checked texture files

  // Mass-effect stage (MassEffectStage.h): the healthy labels with the seed
  // as tumour, warped into the deformed anatomy; the deformed mesh; the
  // deformation field and its inverse.
  LabelImageType::Pointer              MassEffectLabels;
  vtkSmartPointer<vtkUnstructuredGrid> MassEffectMesh;
  DisplacementFieldType::Pointer       MassEffectDeformation;
  DisplacementFieldType::Pointer       MassEffectInverseDeformation;

  // Tensor stage (InfiltrationStage.h): the tensors with an isotropic seed,
  // warped into the mass-deformed anatomy. The stage takes Tensors, which it
  // changes in place and which have no later reader.
  TensorImageType::Pointer WarpedTensors;

  // Infiltration stage (InfiltrationStage.h): the mass-effect labels warped by
  // the body forces, the generator's final mesh, the body-force deformation,
  // the final and the early infiltration (masked where there is no tissue).
  LabelImageType::Pointer              FinalLabels;
  vtkSmartPointer<vtkUnstructuredGrid> FinalMesh;
  DisplacementFieldType::Pointer       BodyForceDeformation;
  FloatImageType::Pointer              Infiltration;
  FloatImageType::Pointer              EarlyInfiltration;

  // Imaging stage (ImagingStage.h): the classes, the enhanced classes, the MR
  // images and the truth volumes.
  TissueProbabilityResult Imaging;
};

} // namespace vexa

#endif
