#ifndef vexa_ImagingStage_h
#define vexa_ImagingStage_h

namespace vexa
{

struct SimulationData;

// The imaging stage of a run, on the healthy maps, the seed, both
// deformations, the infiltration maps and the textures: the diseased tissue
// classes, their contrast enhancement, the MR images and the truth volumes,
// each step writing its files. Leaves Imaging in the run's data and releases
// the two deformation fields, which have no later reader. Raises before
// anything is computed or written when an input is missing or off the grid.
void
RunImagingStage(SimulationData & data);

} // namespace vexa

#endif
