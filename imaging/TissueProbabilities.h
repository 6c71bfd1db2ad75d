#ifndef vexa_TissueProbabilities_h
#define vexa_TissueProbabilities_h

#include "common/DynArray.h"
#include "common/ImageTypes.h"
#include "imaging/EnhancementMode.h"
#include "imaging/MRImageSynthesis.h"
#include "imaging/TissueClasses.h"

#include <string>

namespace vexa
{

// What the diseased-anatomy stage takes from the run. All volumes lie on the
// grid of the first anatomical map.
struct TissueProbabilityInputs
{
  // Healthy white matter, grey matter, CSF, dura, vessel in [0, 1]; read only.
  FloatImageListType AnatomicalMaps;
  // The cleaned tumour seed; non-zero voxels belong to it.
  LabelImageType::Pointer Seed;
  // Displacements of the mass effect and of the infiltration body forces.
  DisplacementFieldType::Pointer MassEffectField;
  DisplacementFieldType::Pointer BodyForceField;
  FloatImageType::Pointer        Infiltration;
  // Overwritten: it is clamped to [0, 1] and becomes the early-infiltration
  // class itself.
  FloatImageType::Pointer EarlyInfiltration;
  // Output directory (ending in "/") followed by the dataset name.
  std::string     OutputPrefix;
  EnhancementMode Enhancement = EnhancementMode::Ring;
  // Threads of the enhancement filter and the voxel loops; 0: three quarters
  // of ITK's default. The results do not depend on it.
  unsigned int             NumberOfThreads = 0;
  MRImageSynthesisSettings Synthesis;
  MRTextureSet             Textures;
  // Least final infiltration that the region truth calls edema.
  double EdemaThreshold = 0.1;
};

// Label of enhancing tumour in the enhanced truth.
constexpr unsigned char EnhancingTumorLabel = 8;

// Labels of the region truth.
enum TumorRegion : unsigned char
{
  HealthyRegion = 0,
  CoreRegion = 1,
  EdemaRegion = 2,
  EnhancingRegion = 3
};

struct TissueProbabilityResult
{
  // The seven smoothed classes, then the rest (1 - their sum).
  FloatImageListType Classes;
  // The seven smoothed outputs of the contrast enhancement.
  FloatImageListType      EnhancedClasses;
  MRImageSet              Images;
  LabelImageType::Pointer Truth;
  LabelImageType::Pointer EnhancedTruth;
  LabelImageType::Pointer Regions;
};

// Raises a vexa::Exception naming the first missing volume or the first one
// off the grid of the white-matter map, before anything is computed or written.
void
CheckTissueProbabilityInputs(const TissueProbabilityInputs & inputs);

// The steps of the imaging stage, in the order it runs them, after
// CheckTissueProbabilityInputs. Each adds its part of the result and writes
// its files; the enhancement and the synthesis draw from the process-wide
// generator, in that order.
//
// The diseased classes and their "_prob<k>.mha" files; the fields and the
// seed of the inputs are released, having no later reader.
void
ComputeTissueClassesStep(TissueProbabilityInputs & inputs, TissueProbabilityResult & result);

// The contrast enhancement of the classes and its "_enh_prob<k>.mha" files.
void
ComputeEnhancementStep(const TissueProbabilityInputs & inputs, TissueProbabilityResult & result);

// Smooths both class lists in place and writes the MR images ("_T1Gad.mha",
// "_T1.mha", "_T2.mha", "_FLAIR.mha") made from them.
void
SynthesizeImagesStep(const TissueProbabilityInputs & inputs, TissueProbabilityResult & result);

// The truth volumes "_discrete_truth.mha", "_discrete_enh_truth.mha" and
// "_regions.mha" of the smoothed classes.
void
ComputeTruthStep(const TissueProbabilityInputs & inputs, TissueProbabilityResult & result);

// The seven classes of the diseased brain before smoothing: the healthy maps
// lose the seed, follow both deformations, lose the early infiltration, gain
// the tumour and early-infiltration classes, and are renormalised so that the
// classes of a voxel add up to the healthy maps' total there.
FloatImageListType
ComputeDiseasedClasses(TissueProbabilityInputs & inputs);

// Replaces every volume of the list by its Gaussian smoothing of variance 0.5.
void
SmoothClasses(FloatImageListType & classes);

// Appends the rest class (1 - sum of the classes) to the list and returns the
// arg-max label volume: class i gives label i + 1, the rest 0, and exact ties
// go to the lower index.
LabelImageType::Pointer
ComputeDiscreteTruth(FloatImageListType & classes, unsigned int numberOfThreads = 0);

// Tumour voxels (label 5) where enhanced class 5 exceeds enhanced class 4
// become enhancing tumour (label 8); no other label changes.
void
ApplyEnhancedTruth(LabelImageType *           truth,
                   const FloatImageListType & enhancedClasses,
                   unsigned int               numberOfThreads = 0);

// T1Gad intensity, relative to white matter, from which enhancement shows:
// a quarter above the brightest healthy tissue, several noise levels at the
// usual SNR.
constexpr float VisibleEnhancement = 1.25f;

// The tumour sub-regions as the images show them, from what the images are
// made of:
//   3  enhancing: the uptake dominates the voxel's T1Gad appearance. The
//      T1Gad value as composed (before background, noise and bias) is at
//      least VisibleEnhancement times what white matter gives at the voxel,
//      and would not be without the enhancing class's term; and the tumour
//      class (classes[4]) is more probable there than the vessel class
//      (classes[6]), so that enhancing vessels stay out;
//   1  core: otherwise, where the tumour dominates: the most probable of the
//      classes of the T1Gad composition (the four healthy and the two tumour
//      classes of the enhanced list), the early infiltration and the rest is
//      the non-enhancing tumour, the early infiltration, or enhancing tumour
//      (not vessel) too faint to show; ties go to the healthy side;
//   2  edema: otherwise, where the final infiltration (clamped to [0, 1]) is
//      at least edemaThreshold;
//   0  everywhere else.
// classes are the smoothed classes with the rest appended (8 volumes), the
// enhanced classes the 6 or more smoothed outputs of the enhancement, the Gad
// textures those of the composition (6, or 7 with the core texture).
LabelImageType::Pointer
ComputeTumorRegions(const FloatImageListType & classes,
                    const FloatImageListType & enhancedClasses,
                    const FloatImageListType & gadTextures,
                    const FloatImageType *     infiltration,
                    double                     edemaThreshold,
                    unsigned int               numberOfThreads = 0);

} // namespace vexa

#endif
