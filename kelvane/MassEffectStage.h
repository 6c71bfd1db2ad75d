#ifndef vexa_MassEffectStage_h
#define vexa_MassEffectStage_h

#include "masseffect/TumorMassEffectGenerator.h"
#include "params/ZuvazAzoulationParameters.h"

#include <string>

namespace vexa
{

/** The solver named by a parameter element ("jacobi-gmres" or "cg");
 * raises std::runtime_error naming the element for any other name. */
TumorMassEffectGenerator::SolverMethod
SolverMethodOf(const std::string & name, const char * element);

/** The settings that both stages' generators share: the elasticity of brain
 * and falx, the meshing flag, the thread count, and the deformation solver
 * with its iterations, tolerance and cap. */
void
ConfigureMechanics(const ZuvazAzoulationParameters & parameters, TumorMassEffectGenerator & generator);

struct SimulationData;

/** The mass-effect stage of a run: marks the seed voxels as tumour (label 5)
 * on a copy of the healthy labels, runs a TumorMassEffectGenerator configured
 * from the parameters on the healthy mesh and those labels, warps the labels
 * into the deformed anatomy and writes "_warped_labels1.mha", "_def1.mha" and
 * "_def1_inverse.mha".
 *
 * Leaves MassEffectLabels, MassEffectMesh, MassEffectDeformation and
 * MassEffectInverseDeformation in the run's data. Raises when the seed does
 * not lie on the labels' grid, and passes on the generator's and ITK's
 * errors. */
void
RunMassEffectStage(SimulationData & data);

} // namespace vexa

#endif
