#ifndef vexa_InfiltrationStage_h
#define vexa_InfiltrationStage_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"
#include "params/ZuvazAzoulationParameters.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

namespace vexa
{

/** The tensor stage of a run: the tensors of the seed voxels become the
 * identity, and the tensor image is warped into the mass-deformed anatomy and
 * destroyed where the tissue expands. Writes outputPrefix +
 * "_modified_dti.mha". On return `tensors` is the warped image. Raises when
 * the seed or the fields do not lie on the tensors' grid, and passes on the
 * tensor classes' and ITK's errors. */
void
RunTensorStage(const std::string &        outputPrefix,
               const LabelImageType *     seed,
               TensorImageType::Pointer & tensors,
               DisplacementFieldType *    deformation,
               DisplacementFieldType *    inverseDeformation);

/** The infiltration stage of a run: a TumorEdemaInfiltrationGenerator
 * configured from the parameters runs on the mass-deformed labels, mesh and
 * tensors; the labels are warped by its body-force deformation; the final and
 * the early infiltration are set to 0 wherever all probability maps are 0.
 * Writes outputPrefix + "_warped_labels2.mha", "_def2.mha",
 * "_def2_inverse.mha", "_infil.mha" and "_early_infil.mha".
 *
 * On return the labels are the warped labels, the mesh is the generator's
 * final mesh, and bodyForceDeformation, infiltration and earlyInfiltration
 * hold the generator's results (the two infiltration images masked). Raises
 * when the early time was never reached by the time loop (before anything is
 * written) or when a probability map does not lie on the labels' grid, and
 * passes on the generator's and ITK's errors. */
void
RunInfiltrationStage(const ZuvazAzoulationParameters &         parameters,
                     const std::string &                       outputPrefix,
                     LabelImageType::Pointer &                 labels,
                     vtkSmartPointer<vtkUnstructuredGrid> &    mesh,
                     TensorImageType *                         tensors,
                     const DynArray<FloatImageType::Pointer> & probabilities,
                     DisplacementFieldType::Pointer &          bodyForceDeformation,
                     FloatImageType::Pointer &                 infiltration,
                     FloatImageType::Pointer &                 earlyInfiltration);

struct SimulationData;

/** The two stages as the run calls them, after the mass-effect stage: the
 * tensors, labels and mesh of the run's data are replaced by their modified
 * and deformed versions, and the body-force deformation and the two
 * infiltration images are kept in it. */
void
RunTensorAndInfiltrationStages(SimulationData & data);

} // namespace vexa

#endif
