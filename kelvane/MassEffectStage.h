#ifndef vexa_MassEffectStage_h
#define vexa_MassEffectStage_h

#include "common/ImageTypes.h"
#include "masseffect/TumorMassEffectGenerator.h"
#include "params/ZuvazAzoulationParameters.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

namespace vexa
{

/** The mass-effect stage of a run: marks the seed voxels as tumour (label 5)
 * in the labels, runs a TumorMassEffectGenerator configured from the
 * parameters on the mesh and labels, warps the labels into the deformed
 * anatomy and writes outputPrefix + "_warped_labels1.mha", "_def1.mha" and
 * "_def1_inverse.mha".
 *
 * On return the labels are the warped labels, the mesh is the deformed mesh,
 * and deformation and inverseDeformation hold the mass-effect deformation and
 * its inverse. Raises when the seed does not lie on the labels' grid, and
 * passes on the generator's and ITK's errors. */
void
RunMassEffectStage(const ZuvazAzoulationParameters &      parameters,
                   const std::string &                    outputPrefix,
                   const LabelImageType *                 seed,
                   LabelImageType::Pointer &              labels,
                   vtkSmartPointer<vtkUnstructuredGrid> & mesh,
                   DisplacementFieldType::Pointer &       deformation,
                   DisplacementFieldType::Pointer &       inverseDeformation);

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

/** The stage as the run calls it: seed, labels and mesh from the loaded
 * dataset; the labels and the mesh are replaced by the deformed ones and the
 * two fields are kept in the run's data. */
void
RunMassEffectStage(SimulationData & data);

} // namespace vexa

#endif
