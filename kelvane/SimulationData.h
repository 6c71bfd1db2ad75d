#ifndef vexa_SimulationData_h
#define vexa_SimulationData_h

#include "common/Timer.h"
#include "kelvane/ZuvazAzoulationParameters.h"

#include <string>

namespace vexa
{

/** How the contrast enhancement splits the tumour (compared without regard to
 * case in the parameter file: "ring", "uniform", "none"). */
enum ContrastEnhancementMode
{
  ContrastEnhancementRing = 0,
  ContrastEnhancementUniform = 1,
  ContrastEnhancementNone = 2
};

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
  ContrastEnhancementMode            ContrastEnhancement = ContrastEnhancementRing;
  Timer                              RunTimer; // started on construction

  // Dataset loading: mesh, labels, probability list, seed, tensor image, mean
  // diffusivity image, texture lists and background textures.

  // Mass-effect stage: the deformation field and its inverse.

  // Infiltration stage: the body-force deformation, the infiltration and the
  // early infiltration.
};

} // namespace vexa

#endif
