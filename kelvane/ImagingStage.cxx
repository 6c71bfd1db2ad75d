/*
 * Bundles the run's images, textures and parameters into one set of inputs, checks it once, and
 * passes it through four imaging steps in a fixed order. Each step receives the same inputs and
 * the same result object, so what one step leaves there is in place for the next. The result
 * belongs to the run's data, and so outlives the stage.
 */
#include "kelvane/ImagingStage.h"

#include "imaging/TissueProbabilities.h"
#include "kelvane/SimulationData.h"
#include "params/ZuvazAzoulationParameters.h"

namespace vexa
{

namespace
{

TissueProbabilityInputs
ImagingInputsOf(const SimulationData & data)
{
  const ZuvazAzoulationParameters & p = *data.Parameters;
  TissueProbabilityInputs           inputs;
  inputs.AnatomicalMaps = data.Probabilities;
  inputs.Seed = data.Seed;
  inputs.MassEffectField = data.MassEffectDeformation;
  inputs.BodyForceField = data.BodyForceDeformation;
  inputs.Infiltration = data.Infiltration;
  inputs.EarlyInfiltration = data.EarlyInfiltration;
  // The two parts are joined without a separator, so OutputPath must bring its own: "out/" and
  // "case1" give "out/case1", to which file suffixes can be added.
  inputs.OutputPrefix = data.OutputPath + data.DatasetName;
  inputs.Enhancement = data.ContrastEnhancement;
  inputs.NumberOfThreads = ResolveThreadCount(p);
  inputs.Synthesis.DrawBackground = p.GetDrawBackground();
  inputs.Synthesis.GadNoiseStddev = p.GetGadNoiseStddev();
  inputs.Synthesis.T1NoiseStddev = p.GetT1NoiseStddev();
  inputs.Synthesis.T2NoiseStddev = p.GetT2NoiseStddev();
  inputs.Synthesis.FLAIRNoiseStddev = p.GetFLAIRNoiseStddev();
  inputs.Synthesis.GadMaxBiasDegree = p.GetGadMaxBiasDegree();
  inputs.Synthesis.T1MaxBiasDegree = p.GetT1MaxBiasDegree();
  inputs.Synthesis.T2MaxBiasDegree = p.GetT2MaxBiasDegree();
  inputs.Synthesis.FLAIRMaxBiasDegree = p.GetFLAIRMaxBiasDegree();
  // The run checked the name before any stage ran.
  ParseNoiseModel(p.GetNoiseModel(), inputs.Synthesis.Noise);
  inputs.EdemaThreshold = p.GetEdemaThreshold();
  inputs.Textures.T1 = data.T1Textures;
  inputs.Textures.T2 = data.T2Textures;
  inputs.Textures.FLAIR = data.FLAIRTextures;
  inputs.Textures.Gad = data.GadTextures;
  inputs.Textures.T1Background = data.T1Background;
  inputs.Textures.T2Background = data.T2Background;
  return inputs;
}

} // namespace

void
RunImagingStage(SimulationData & data)
{
  TissueProbabilityInputs inputs = ImagingInputsOf(data);
  // This stage is the deformation fields' last reader: they go as soon as
  // the classes have followed them.
  data.MassEffectDeformation = nullptr;
  // From here on this stage reaches both fields through inputs alone, so the bundle has to be
  // filled before these resets.
  data.BodyForceDeformation = nullptr;
  CheckTissueProbabilityInputs(inputs);
  // A reference, not a copy: the steps write straight into the run's data.
  TissueProbabilityResult & result = data.Imaging;
  ComputeTissueClassesStep(inputs, result);
  ComputeEnhancementStep(inputs, result);
  SynthesizeImagesStep(inputs, result);
  ComputeTruthStep(inputs, result);
}

} // namespace vexa
