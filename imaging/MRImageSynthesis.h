#ifndef vexa_MRImageSynthesis_h
#define vexa_MRImageSynthesis_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "imaging/SynthesisConstants.h"

#include <string>

namespace vexa
{

using FloatImageListType = DynArray<FloatImageType::Pointer>;

enum class NoiseModel
{
  // v + n
  Gaussian,
  // sqrt((v + n1)^2 + n2^2): the magnitude of a complex signal whose real and
  // imaginary channels both carry noise, as a magnitude image has.
  Rician
};

// "gaussian" or "rician", in any letter case; false for anything else.
bool
ParseNoiseModel(const std::string & name, NoiseModel & model);

// How the four MR volumes are finished after their composition.
struct MRImageSynthesisSettings
{
  // Adds the skull and other non-brain tissue; when off, everything outside
  // the smoothed brain outline is 0 in the written images.
  bool DrawBackground = true;
  // Standard deviations of the additive Gaussian noise, per modality.
  double     GadNoiseStddev = 2.25;
  double     T1NoiseStddev = 2.25;
  double     T2NoiseStddev = 3.5;
  double     FLAIRNoiseStddev = 6.0;
  NoiseModel Noise = NoiseModel::Gaussian;
  // Highest total degree of the polynomial in the exponent of the bias field;
  // 0 leaves the image without inhomogeneity.
  unsigned int GadMaxBiasDegree = 4;
  unsigned int T1MaxBiasDegree = 4;
  unsigned int T2MaxBiasDegree = 4;
  unsigned int FLAIRMaxBiasDegree = 4;
};

// Per-class textures of the dataset: T1, T2 and FLAIR for white matter, grey
// matter, CSF, dura and tumour; Gad for those five and the enhancing tissue.
// Optionally a sixth T1, T2 and FLAIR texture for the early-infiltration
// class (the core), with a seventh Gad texture for it, the T1 core texture.
struct MRTextureSet
{
  // True when the lists carry the core textures.
  bool
  HasCore() const
  {
    return T1.GetSize() > 5;
  }

  FloatImageListType      T1;
  FloatImageListType      T2;
  FloatImageListType      FLAIR;
  FloatImageListType      Gad;
  FloatImageType::Pointer T1Background;
  FloatImageType::Pointer T2Background;
};

struct MRImageSet
{
  FloatImageType::Pointer T1Gad;
  FloatImageType::Pointer T1;
  FloatImageType::Pointer T2;
  FloatImageType::Pointer FLAIR;
};

// Raises a vexa::Exception naming the first missing or misplaced volume:
// fewer than 5 T1/T2/FLAIR or 6 Gad textures, a core texture in some lists
// but not all (6 T1/T2/FLAIR and 7 Gad), a missing background (when
// drawn), fewer than two anatomical maps (when the background is cut away), or
// any of them off the grid of the reference volume.
void
CheckMRTextures(const MRTextureSet &             textures,
                const FloatImageListType &       anatomicalMaps,
                const MRImageSynthesisSettings & settings,
                const FloatImageType *           reference);

// As CheckMRTextures, and fewer than 5 classes (6 with the core textures) or
// 6 enhanced classes; the reference grid is that of classes[0].
void
CheckMRImageSynthesisInputs(const FloatImageListType &       classes,
                            const FloatImageListType &       enhancedClasses,
                            const MRTextureSet &             textures,
                            const FloatImageListType &       anatomicalMaps,
                            const MRImageSynthesisSettings & settings);

// Composes T1Gad, T1, T2 and FLAIR from the smoothed class probabilities
// (classes 0 to 4; enhanced classes 0 to 5 for T1Gad; then class 5 in all
// four when the core textures are there) and the textures, adds the
// background or cuts away the non-brain voxels, rescales to [0, 4095], adds
// noise and a random bias field. Draws from the process-wide generator in a
// fixed order: the noise voxel by voxel (T1Gad, T1, T2, FLAIR; Rician noise
// draws the real then the imaginary channel of each), then the bias
// coefficients of T1Gad, T1, T2, FLAIR. The images are not written.
MRImageSet
SynthesizeMRImages(const FloatImageListType &       classes,
                   const FloatImageListType &       enhancedClasses,
                   const MRTextureSet &             textures,
                   const FloatImageListType &       anatomicalMaps,
                   const MRImageSynthesisSettings & settings,
                   unsigned int                     numberOfThreads = 0);

// Writes prefix + "_T1Gad.mha", "_T1.mha", "_T2.mha", "_FLAIR.mha", each
// rescaled to [0, 4096] as unsigned 16-bit.
void
WriteMRImages(const std::string & prefix, const MRImageSet & images);

// Multiplies the image in place by a random smooth field
//   f = clamp(exp(sum_m c_m x^a y^b z^e), 0.2, 5)
// over the monomials of total degree <= maxDegree, with x, y, z in about
// [-1, 1] across the grid and |c_m| <= 2^-m; negative products become 0.
// Draws (maxDegree + 3)(maxDegree + 2)(maxDegree + 1) / 6 closed uniforms;
// degree 0 draws nothing and leaves the image unchanged.
void
InsertInhomogeneity(FloatImageType * image, unsigned int maxDegree, unsigned int numberOfThreads = 0);

} // namespace vexa

#endif
