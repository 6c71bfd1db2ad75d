#ifndef vexa_ImagingStage_h
#define vexa_ImagingStage_h

namespace vexa
{

struct SimulationData;

// The stage as the run calls it, on the healthy maps, the seed, both
// deformations, the infiltration maps and the textures of the run.
void
ComputeProbabilitiesAndTruth(SimulationData & data);

} // namespace vexa

#endif
