#ifndef vexa_SimulationData_h
#define vexa_SimulationData_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "common/Timer.h"
#include "dti/DiffusionTensor.h"
#include "imaging/EnhancementMode.h"
#include "params/ZuvazAzoulationParameters.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

namespace vexa
{

/** What one simulation run keeps alive from the stage that creates it to the
 * end of the run. Start-up fills the first block; each stage adds the images,
 * lists and meshes it hands on to the stages after it, as smart pointers, so
 * that they are released when the run ends or unwinds. */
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
  vtkSmartPointer<vtkUnstructuredGrid> Mesh;
  LabelImageType::Pointer              Labels;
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

  // Mass-effect stage (MassEffectStage.h): the deformation field and its
  // inverse; the labels and the mesh are replaced by their deformed versions.
  DisplacementFieldType::Pointer MassEffectDeformation;
  DisplacementFieldType::Pointer MassEffectInverseDeformation;

  // Tensor stage (InfiltrationStage.h): Tensors is replaced by the modified,
  // warped tensors. Infiltration stage: the body-force deformation, the final
  // and the early infiltration (masked where there is no tissue); the labels
  // and the mesh are replaced once more.
  DisplacementFieldType::Pointer BodyForceDeformation;
  FloatImageType::Pointer        Infiltration;
  FloatImageType::Pointer        EarlyInfiltration;
};

} // namespace vexa

#endif
