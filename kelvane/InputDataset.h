#ifndef vexa_InputDataset_h
#define vexa_InputDataset_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

#include <string>

namespace vexa
{

struct SimulationData;

/** Loads the healthy-brain dataset of a run: seeds the random generator with
 * 87584359, then reads the mesh, the labels and the probability maps (scaled
 * to 0..1; an unreadable map is left out), cleans the seed against the
 * anatomy and writes it as "_seed.mha", reads the tensors, computes their
 * mean diffusivity and normalises them, and reads the textures. Each step is
 * announced in the log.
 *
 * Refused with vexa::Exception, before the step that would misuse it: a
 * missing or empty mesh, fewer than five readable probability maps (the later
 * stages need all five), a volume on another grid than the labels, and
 * tensors without any diffusion. Unreadable images raise
 * itk::ExceptionObject from their readers.
 *
 * With deferTexturePixels only the texture headers are read and checked;
 * ReadDeferredTextures then reads the pixels when the synthesis is near, so
 * that the textures do not weigh on the memory of the mechanics. */
void
LoadInputDataset(SimulationData & data, bool deferTexturePixels = false);

/** Reads the texture pixels that LoadInputDataset deferred (nothing when it
 * read them), several files at once, and hands the textures to the run. */
void
ReadDeferredTextures(SimulationData & data);

/** v / 255 for every voxel, computed in double precision. The thread counts
 * of these steps follow ResolveThreadCount; the results do not depend on them. */
void
ScaleProbabilityImage(FloatImageType * image, unsigned int numberOfThreads = 0);

/** Clears every seed voxel where the maps of the list but its last add up to
 * less than 0.01 (in single precision); the last map is left out of the sum.
 * The maps must lie on the seed's grid; an empty list is refused. */
void
CleanTumorSeed(LabelImageType *                          seed,
               const DynArray<FloatImageType::Pointer> & probabilities,
               unsigned int                              numberOfThreads = 0);

/** Divides every tensor by s = 3 m, m the largest mean diffusivity (at
 * least 0), so that the largest mean diffusivity becomes 1/3; returns s.
 * Refused when no voxel's mean diffusivity exceeds the 1e-10 floor that the
 * tensor reader gives empty tensors: the tensors then carry no diffusion. */
float
NormalizeTensors(TensorImageType * tensors, const FloatImageType * meanDiffusivity, unsigned int numberOfThreads = 0);

} // namespace vexa

#endif
