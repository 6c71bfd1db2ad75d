#ifndef vexa_InfiltrationStage_h
#define vexa_InfiltrationStage_h

namespace vexa
{

struct SimulationData;

/** The tensor stage of a run: the tensors of the seed voxels become the
 * identity, and the tensor image is warped into the mass-deformed anatomy and
 * destroyed where the tissue expands. Writes "_modified_dti.mha".
 *
 * Takes Tensors out of the run's data (they are changed in place) and leaves
 * WarpedTensors. Raises when the tensors, the seed or the mass-effect fields
 * are missing or the seed does not lie on the tensors' grid, and passes on
 * the tensor classes' and ITK's errors. */
void
RunTensorStage(SimulationData & data);

/** The infiltration stage of a run: a TumorEdemaInfiltrationGenerator
 * configured from the parameters runs on the mass-effect labels and mesh and
 * the warped tensors; the labels are warped by its body-force deformation;
 * the final and the early infiltration are set to 0 wherever all probability
 * maps are 0. Writes "_warped_labels2.mha", "_def2.mha", "_def2_inverse.mha",
 * "_infil.mha" and "_early_infil.mha".
 *
 * Leaves FinalLabels, FinalMesh, BodyForceDeformation, Infiltration and
 * EarlyInfiltration (the two infiltration images masked) in the run's data.
 * Raises when the early time was never reached by the time loop (before
 * anything is written) or when a probability map does not lie on the labels'
 * grid, and passes on the generator's and ITK's errors. */
void
RunInfiltrationStage(SimulationData & data);

} // namespace vexa

#endif
