/*
 * Turns healthy tissue maps, a tumour seed, two deformation fields and two infiltration volumes
 * into diseased tissue classes, MR volumes and label volumes. The four step functions at the end
 * share one result and build on each other: tissue classes, enhanced classes, images, then labels.
 * That order matters because the class list changes on the way: synthesis replaces its entries
 * with smoothed ones, and the discrete truth appends an eighth class that the region labelling
 * needs. The voxel loops index raw buffers with one common offset, which is why the grid checks
 * come before them.
 */
#include "imaging/TissueProbabilities.h"

#include "common/BackgroundWrites.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "common/ImageOnGrid.h"
#include "common/ImageSmoothing.h"
#include "common/Log.h"
#include "common/ParallelFor.h"
#include "imaging/ContrastEnhancementFilter.h"
#include "warp/DisplacementFields.h"

#include <sys/stat.h>

#include <vector>

namespace vexa
{

namespace
{

inline float
Clamp01(float v)
{
  // NaN passes unchanged.
  if (v < 0.0f)
  {
    return 0.0f;
  }
  if (v > 1.0f)
  {
    return 1.0f;
  }
  return v;
}

void
RequireOnGrid(const std::string & what, const itk::ImageBase<3> * image, const itk::ImageBase<3> * reference)
{
  // An empty string means that the volume fits the reference; anything else is the text of the
  // exception.
  const std::string mismatch = GridMismatch(what, image, "the white matter map", reference);
  if (!mismatch.empty())
  {
    vexaExceptionMacro("Tissue probabilities: " << mismatch);
  }
}

// Runs both from CheckTissueProbabilityInputs and at the start of ComputeDiseasedClasses, so the
// latter can also be called by itself. The number of maps is tested before map 0 is read, and map
// 0 is tested for null before it serves as the reference grid for everything else.
void
CheckDiseasedClassInputs(const TissueProbabilityInputs & inputs)
{
  // The class list takes its positions from the five maps; with fewer, the
  // vessel and tumour positions would be read out of range.
  const unsigned int maps = inputs.AnatomicalMaps.GetSize();
  if (maps < NumberOfAnatomicalMaps)
  {
    vexaExceptionMacro("Tissue probabilities: need the " << NumberOfAnatomicalMaps
                                                         << " anatomical maps (white matter, grey matter, CSF, dura, "
                                                            "vessel), got "
                                                         << maps);
  }
  const FloatImageType * reference = inputs.AnatomicalMaps[0];
  if (reference == nullptr)
  {
    vexaExceptionMacro("Tissue probabilities: anatomical map 1 is missing");
  }
  for (unsigned int i = 0; i < NumberOfAnatomicalMaps; ++i)
  {
    RequireOnGrid("anatomical map " + std::to_string(i + 1), inputs.AnatomicalMaps[i], reference);
  }
  RequireOnGrid("tumor seed", inputs.Seed, reference);
  RequireOnGrid("mass effect deformation field", inputs.MassEffectField, reference);
  RequireOnGrid("body force deformation field", inputs.BodyForceField, reference);
  RequireOnGrid("infiltration", inputs.Infiltration, reference);
  RequireOnGrid("early infiltration", inputs.EarlyInfiltration, reference);
}

// Collects plain pointers that own nothing. They stay valid while the list keeps the same images,
// so they have to be fetched again after an entry is replaced or appended.
std::vector<float *>
Buffers(FloatImageListType & list, unsigned int count)
{
  std::vector<float *> buffers(count);
  for (unsigned int i = 0; i < count; ++i)
  {
    buffers[i] = list[i]->GetBufferPointer();
  }
  return buffers;
}

// The sum of the volumes' values at voxel o, added in list order from 0.
template<typename TPointer>
inline float
SumAt(const std::vector<TPointer> & buffers, std::size_t o)
{
  float sum = 0.0f;
  for (TPointer b : buffers)
  {
    sum += b[o];
  }
  return sum;
}

// Removes the fraction m of every class, in proportion to its share:
//   p <- clamp01(p - (p / S) m),  S = 1e-10 + sum of the classes.
void
RemoveFraction(FloatImageListType & classes, const float * fraction, unsigned int threads)
{
  // Covers exactly the first five entries, so this function fits the list only while it still
  // holds the five maps in their original order, vessels included.
  const std::vector<float *> p = Buffers(classes, NumberOfAnatomicalMaps);
  ParallelFor(threads,
              0,
              classes[0]->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  const float m = Clamp01(fraction[o]);
                  // The tiny term keeps the division defined where all classes are 0; such a voxel
                  // stays 0.
                  const float S = 1e-10f + SumAt(p, o);
                  for (float * c : p)
                  {
                    // In total m is taken off the sum, split by share. With classes 0.6 and 0.2
                    // and m = 0.5, S is 0.8 and they become 0.6 - 0.75 * 0.5 = 0.225 and 0.2 -
                    // 0.25 * 0.5 = 0.075, which add up to 0.3. Where m exceeds S the results would
                    // be negative, and the clamp makes them 0. S is computed before the first
                    // write, so each class is measured against the same sum.
                    c[o] = Clamp01(c[o] - (c[o] / S) * m);
                  }
                }
              });
}

// Gives the part before the last slash: "out/case" gives "out", and "case" gives the current
// directory. "/case" needs its own branch, since cutting at position 0 would leave an empty string
// instead of the root.
std::string
DirectoryOf(const std::string & prefix)
{
  const std::string::size_type slash = prefix.rfind('/');
  if (slash == std::string::npos)
  {
    return ".";
  }
  return slash == 0 ? "/" : prefix.substr(0, slash);
}

} // namespace

void
CheckTissueProbabilityInputs(const TissueProbabilityInputs & inputs)
{
  // Has to come first: the texture check below takes map 0 as its reference grid.
  CheckDiseasedClassInputs(inputs);
  // An enumeration variable can hold a number outside its named values, for example after a cast
  // from a setting, so the range is tested on the integer.
  const int mode = static_cast<int>(inputs.Enhancement);
  if (mode < 0 || mode > 2)
  {
    vexaExceptionMacro("Tissue probabilities: unknown contrast enhancement mode " << mode
                                                                                  << " (0 ring, 1 uniform, 2 none)");
  }
  CheckMRTextures(inputs.Textures, inputs.AnatomicalMaps, inputs.Synthesis, inputs.AnatomicalMaps[0]);
  // Every file goes below the prefix; refuse before anything is computed.
  const std::string directory = DirectoryOf(inputs.OutputPrefix);
  struct stat       status;
  // The empty prefix needs its own test, because DirectoryOf turns it into ".", which would pass
  // as a directory. The directory has to exist already; it is not created here.
  if (inputs.OutputPrefix.empty() || stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
  {
    vexaExceptionMacro("Tissue probabilities: output directory \"" << directory << "\" of the prefix \""
                                                                   << inputs.OutputPrefix << "\" does not exist");
  }
}

// Returns seven classes in the order of TissueClass. The maps are left as they were, but the early
// infiltration volume of the inputs is overwritten and becomes class 5 of the result, so a second
// call with the same inputs would not start from the same data.
FloatImageListType
ComputeDiseasedClasses(TissueProbabilityInputs & inputs)
{
  CheckDiseasedClassInputs(inputs);
  const unsigned int threads = ResolveThreadCount(inputs.NumberOfThreads);
  Log *              log = Log::GetInstance();
  log->WriteString("Computing probabilities...\n");

  FloatImageListType classes;
  for (unsigned int i = 0; i < NumberOfAnatomicalMaps; ++i)
  {
    // Copies, because RemoveFraction writes in place while the untouched maps are needed again for
    // the healthy total at the end and later by the image synthesis.
    classes.Append(CopyImagePixels(inputs.AnatomicalMaps[i].GetPointer()));
  }
  const std::size_t voxels = classes[0]->GetLargestPossibleRegion().GetNumberOfPixels();

  {
    FloatImageType::Pointer seed = SmoothImage(inputs.Seed.GetPointer(), 2.0);
    // The seed is taken out before the warps, so the gap it leaves in the tissue is carried along
    // by both deformations.
    RemoveFraction(classes, seed->GetBufferPointer(), threads);
  }

  log->WriteString("  Applying mass effect deformation...\n");
  for (unsigned int i = 0; i < NumberOfAnatomicalMaps; ++i)
  {
    classes[i] = WarpMap(classes[i], inputs.MassEffectField, threads);
  }
  log->WriteString("  Applying infiltration body force deformations...\n");
  for (unsigned int i = 0; i < NumberOfAnatomicalMaps; ++i)
  {
    // Resamples the result of the first warp. The two loops cannot be swapped, since the outcome
    // of two deformations depends on their order.
    classes[i] = WarpMap(classes[i], inputs.BodyForceField, threads);
  }

  // Taken from all five classes, vessels included, and after the warps, so this volume is applied
  // on the deformed tissue and is not deformed itself.
  RemoveFraction(classes, inputs.EarlyInfiltration->GetBufferPointer(), threads);

  // Tumour t = clamp01(f - e); the infiltration f is taken from the healthy
  // tissue classes but not from the vessels.
  FloatImageType::Pointer tumor = NewImageOnGrid<FloatImageType>(classes[0], true);
  {
    const std::vector<float *> p = Buffers(classes, NumberOfAnatomicalMaps);
    const float *              infiltration = inputs.Infiltration->GetBufferPointer();
    float *                    early = inputs.EarlyInfiltration->GetBufferPointer();
    float *                    t = tumor->GetBufferPointer();
    ParallelFor(threads,
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t o = begin; o < end; ++o)
                  {
                    // This sum still counts the vessels, although the loop below leaves them
                    // alone, so less than f is removed where vessels are present. Take white 0.48,
                    // grey 0.16 and vessel 0.16 with f = 0.5 and e = 0.2: S is 0.8, white becomes
                    // 0.48 - 0.6 * 0.5 = 0.18, grey 0.06, the vessel keeps 0.16, and the tumour
                    // gets 0.3.
                    const float S = 1e-10f + SumAt(p, o);
                    const float f = Clamp01(infiltration[o]);
                    const float e = Clamp01(early[o]);
                    for (unsigned int i = 0; i < VesselMap; ++i)
                    {
                      p[i][o] = Clamp01(p[i][o] - (p[i][o] / S) * f);
                    }
                    // The clamped value is written back because this buffer itself becomes the
                    // early infiltration class.
                    early[o] = e;
                    // The early part is already a class of its own, so the tumour gets just the
                    // remainder, and 0 where e reaches or exceeds f.
                    t[o] = Clamp01(f - e);
                  }
                });
  }

  // The vessel map and the tumour share position 4, so the vessel image must be held here before
  // the next line replaces it. The two appends then have to follow in this order to land on
  // positions 5 and 6.
  FloatImageType::Pointer vessel = classes[VesselMap];
  classes[TumorClass] = tumor;
  classes.Append(inputs.EarlyInfiltration);
  classes.Append(vessel);

  // p <- p / B * A,  A = 1e-10 + sum of the healthy maps,  B = 1e-10 + sum of the classes
  {
    // Fetched anew, since position 4 now holds another image and the list has grown to seven.
    const std::vector<float *> p = Buffers(classes, NumberOfTissueClasses);
    std::vector<const float *> healthy(NumberOfAnatomicalMaps);
    for (unsigned int i = 0; i < NumberOfAnatomicalMaps; ++i)
    {
      healthy[i] = inputs.AnatomicalMaps[i]->GetBufferPointer();
    }
    ParallelFor(threads,
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t o = begin; o < end; ++o)
                  {
                    // The target total comes from the maps as given, before any removal or warp.
                    // Where those maps are all 0, A is just 1e-10, so tumour reaching outside the
                    // healthy tissue is scaled down to practically nothing.
                    const float A = 1e-10f + SumAt(healthy, o);
                    const float B = 1e-10f + SumAt(p, o);
                    for (float * c : p)
                    {
                      // Continuing the example above, the classes 0.18, 0.06, 0.16, 0.3 and 0.2
                      // add up to B = 0.9. If the healthy maps add up to 1 there, the tumour
                      // becomes 0.3 / 0.9 = 0.333 and the classes again add up to 1.
                      c[o] = c[o] / B * A;
                    }
                  }
                });
  }
  return classes;
}

// Replaces each entry of the list with its smoothed image, so whoever reads the list afterwards
// gets the smoothed probabilities. A second call on the same list would smooth them again.
void
SmoothClasses(FloatImageListType & classes)
{
  for (unsigned int i = 0; i < classes.GetSize(); ++i)
  {
    classes[i] = SmoothImage(classes[i].GetPointer(), 0.5);
  }
}

// Labels each voxel with its most probable class, counted from 1, or 0 where the remainder to 1
// wins. It also appends that remainder to the caller's list, so it is meant to run once per list:
// on a second call the old remainder would count as an ordinary class with a label of its own.
LabelImageType::Pointer
ComputeDiscreteTruth(FloatImageListType & classes, unsigned int numberOfThreads)
{
  if (classes.GetSize() == 0 || classes[0].IsNull())
  {
    vexaExceptionMacro("Discrete truth: no class probabilities");
  }
  const FloatImageType * reference = classes[0];
  for (unsigned int i = 1; i < classes.GetSize(); ++i)
  {
    if (classes[i].IsNull() || !SameGrid(reference, classes[i]) || !HoldsPixelData(classes[i]))
    {
      vexaExceptionMacro("Discrete truth: class probability " << i + 1 << " is missing or off the grid of class 1 ("
                                                              << DescribeGrid(reference) << ")");
    }
  }
  const unsigned int threads = ResolveThreadCount(numberOfThreads);
  const std::size_t  voxels = reference->GetLargestPossibleRegion().GetNumberOfPixels();

  LabelImageType::Pointer truth = NewImageOnGrid<LabelImageType>(reference, true);

  // rest = 1 - sum of the classes, the sum in single and the difference in
  // double precision.
  FloatImageType::Pointer rest = NewImageOnGrid<FloatImageType>(reference, true);
  {
    const std::vector<float *> p = Buffers(classes, classes.GetSize());
    float *                    r = rest->GetBufferPointer();
    ParallelFor(threads,
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t o = begin; o < end; ++o)
                  {
                    // If the classes add up to 0.3, the rest is 0.7 and wins the voxel. If they
                    // add up to more than 1, it is negative.
                    r[o] = static_cast<float>(1.0 - static_cast<double>(SumAt(p, o)));
                  }
                });
  }
  // Appended only now, so that the sum above covers the classes alone. ComputeTumorRegions later
  // reads this entry as the class outside the brain.
  classes.Append(rest);

  // Counts the rest as well, so the seven tissue classes give 8 here.
  const unsigned int         count = classes.GetSize();
  const std::vector<float *> p = Buffers(classes, count);
  unsigned char *            labels = truth->GetBufferPointer();
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  // A later class wins only when strictly more probable: ties go to the
                  // lower index. The rest class, last in the list, gives 0.
                  unsigned int label = 1;
                  float        maximum = p[0][o];
                  for (unsigned int i = 1; i < count; ++i)
                  {
                    if (p[i][o] > maximum)
                    {
                      maximum = p[i][o];
                      label = i + 1;
                    }
                  }
                  // With a count of 8, a winning tumour at index 4 gives label 5, while the rest
                  // at index 7 gives 8, equals the count and is written as 0.
                  labels[o] = static_cast<unsigned char>(label == count ? 0 : label);
                }
              });
  return truth;
}

// Changes the label volume in place and touches only voxels already labelled as tumour. It
// therefore needs the finished result of ComputeDiscreteTruth, and a caller who wants to keep the
// plain labels has to pass a copy.
void
ApplyEnhancedTruth(LabelImageType * truth, const FloatImageListType & enhancedClasses, unsigned int numberOfThreads)
{
  if (truth == nullptr)
  {
    vexaExceptionMacro("Enhanced truth: no label volume");
  }
  if (enhancedClasses.GetSize() < EnhancingClass + 1)
  {
    vexaExceptionMacro("Enhanced truth: needs 6 enhanced classes, got " << enhancedClasses.GetSize());
  }
  for (unsigned int i = NonEnhancingTumorClass; i <= EnhancingClass; ++i)
  {
    RequireOnGrid("enhanced class " + std::to_string(i + 1), enhancedClasses[i], truth);
  }
  const float *   nonEnhancing = enhancedClasses[NonEnhancingTumorClass]->GetBufferPointer();
  const float *   enhancing = enhancedClasses[EnhancingClass]->GetBufferPointer();
  unsigned char * labels = truth->GetBufferPointer();
  ParallelFor(ResolveThreadCount(numberOfThreads),
              0,
              truth->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  // The comparison is strict: with 0.3 against 0.3 the voxel keeps the tumour
                  // label.
                  if (labels[o] == TumorClass + 1 && enhancing[o] > nonEnhancing[o])
                  {
                    labels[o] = EnhancingTumorLabel;
                  }
                }
              });
}

// Sorts voxels into enhancing, core, edema and healthy regions by rebuilding the T1Gad value from
// the probabilities and textures, so a voxel counts as enhancing by how bright it would look and
// not by its class alone. The class list must already carry the rest that ComputeDiscreteTruth
// appends.
LabelImageType::Pointer
ComputeTumorRegions(const FloatImageListType & classes,
                    const FloatImageListType & enhancedClasses,
                    const FloatImageListType & gadTextures,
                    const FloatImageType *     infiltration,
                    double                     edemaThreshold,
                    unsigned int               numberOfThreads)
{
  if (classes.GetSize() < NumberOfTissueClasses + 1 || classes[0].IsNull())
  {
    vexaExceptionMacro("Tumor regions: needs the " << NumberOfTissueClasses + 1 << " classes with the rest, got "
                                                   << classes.GetSize());
  }
  if (enhancedClasses.GetSize() < 6)
  {
    vexaExceptionMacro("Tumor regions: needs 6 enhanced classes, got " << enhancedClasses.GetSize());
  }
  if (gadTextures.GetSize() < 6)
  {
    vexaExceptionMacro("Tumor regions: needs 6 Gad textures, got " << gadTextures.GetSize());
  }
  const FloatImageType * reference = classes[0];
  // The upper bound is inclusive so that the rest, at index 7, is checked too.
  for (unsigned int i = 1; i <= NumberOfTissueClasses; ++i)
  {
    RequireOnGrid("class " + std::to_string(i + 1), classes[i], reference);
  }
  for (unsigned int i = 0; i < 6; ++i)
  {
    RequireOnGrid("enhanced class " + std::to_string(i + 1), enhancedClasses[i], reference);
  }
  for (unsigned int i = 0; i < gadTextures.GetSize(); ++i)
  {
    RequireOnGrid("Gad texture " + std::to_string(i + 1), gadTextures[i], reference);
  }
  RequireOnGrid("infiltration", infiltration, reference);

  // The classes the T1Gad composition is made of, healthy ones first so that
  // ties stay healthy, then the rest outside the brain.
  enum Term
  {
    NonEnhancingTerm = 4,
    EnhancingTerm = 5,
    CoreTerm = 6,
    RestTerm = 7,
    NumberOfTerms = 8
  };
  // A seventh Gad texture switches the core into the composition. Without it the null texture
  // pointer is not read, but the core probability still takes part in the search for the dominant
  // term.
  const bool    core = gadTextures.GetSize() > 6;
  const float * p[NumberOfTerms];
  const float * t[CoreTerm + 1];
  for (unsigned int i = 0; i < 6; ++i)
  {
    p[i] = enhancedClasses[i]->GetBufferPointer();
    t[i] = gadTextures[i]->GetBufferPointer();
  }
  // The core, the rest and the tumour and vessel probabilities below come from the unenhanced
  // list; the first six terms come from the enhanced one.
  p[CoreTerm] = classes[EarlyInfiltrationClass]->GetBufferPointer();
  t[CoreTerm] = core ? gadTextures[CoreTerm]->GetBufferPointer() : nullptr;
  p[RestTerm] = classes[NumberOfTissueClasses]->GetBufferPointer();
  const float * tumor = classes[TumorClass]->GetBufferPointer();
  const float * vessel = classes[VesselClass]->GetBufferPointer();
  const float * f = infiltration->GetBufferPointer();

  LabelImageType::Pointer regions = NewImageOnGrid<LabelImageType>(reference, true);
  unsigned char *         out = regions->GetBufferPointer();
  ParallelFor(ResolveThreadCount(numberOfThreads),
              0,
              reference->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t o = begin; o < end; ++o)
                {
                  // The T1Gad value as composed, before background, noise and
                  // bias, and the value white matter has at this voxel.
                  float composed = 0.0f;
                  for (unsigned int i = 0; i < 6; ++i)
                  {
                    composed += p[i][o] * GadWeights[i] * t[i][o];
                  }
                  if (core)
                  {
                    composed += p[CoreTerm][o] * CoreWeight * t[CoreTerm][o];
                  }
                  // The threshold scales with the white matter texture at the same voxel, so it
                  // follows local variations of that texture.
                  const float bright = VisibleEnhancement * GadWeights[0] * t[0][o];
                  const float uptake = p[EnhancingTerm][o] * GadWeights[EnhancingTerm] * t[EnhancingTerm][o];

                  unsigned int dominant = 0;
                  for (unsigned int i = 1; i < NumberOfTerms; ++i)
                  {
                    // Strictly greater, so equal probabilities stay with the lower index. This is
                    // what makes the order of the terms matter.
                    if (p[i][o] > p[dominant][o])
                    {
                      dominant = i;
                    }
                  }
                  unsigned char region = HealthyRegion;
                  // The voxel must reach the threshold and must fall below it without the
                  // enhancing term. With half white matter, half enhancing tissue and textures of
                  // 100, composed is 60 + 110 = 170 and the uptake 110, so the test holds for a
                  // threshold above 60 and up to 170. Tissue that is bright without uptake fails,
                  // and so does a voxel where the vessel class is at least as probable as the
                  // tumour.
                  if (composed >= bright && composed - uptake < bright && tumor[o] > vessel[o])
                  {
                    region = EnhancingRegion;
                  }
                  else if (dominant == NonEnhancingTerm || dominant == CoreTerm ||
                           (dominant == EnhancingTerm && tumor[o] > vessel[o]))
                  {
                    region = CoreRegion;
                  }
                  else if (static_cast<double>(Clamp01(f[o])) >= edemaThreshold)
                  {
                    region = EdemaRegion;
                  }
                  out[o] = region;
                }
              });
  return regions;
}

// Drops the inputs' references to the seed and both fields once the classes exist, so the same
// inputs cannot go through this step twice.
void
ComputeTissueClassesStep(TissueProbabilityInputs & inputs, TissueProbabilityResult & result)
{
  result.Classes = ComputeDiseasedClasses(inputs);
  // The fields and the seed have no later reader; the final infiltration is
  // read again by the region truth.
  inputs.MassEffectField = nullptr;
  inputs.BodyForceField = nullptr;
  inputs.Seed = nullptr;
  // Writes the classes before smoothing, numbered from 1: the prefix "out/case" gives
  // "out/case_prob1.mha" to "out/case_prob7.mha".
  for (unsigned int i = 0; i < NumberOfTissueClasses; ++i)
  {
    WriteInBackground(inputs.OutputPrefix + "_prob" + std::to_string(i + 1) + ".mha",
                      result.Classes[i].GetPointer(),
                      WriteProbabilityImage);
  }
}

// Has to run before SynthesizeImagesStep, which replaces the classes with smoothed ones; the
// filter works on the unsmoothed probabilities.
void
ComputeEnhancementStep(const TissueProbabilityInputs & inputs, TissueProbabilityResult & result)
{
  {
    // The vessel class enters as the vessel probability, not as an input.
    FloatImageListType input;
    // Stops before the vessel class, so the filter gets classes 0 to 5 as its list.
    for (unsigned int i = 0; i < VesselClass; ++i)
    {
      input.Append(result.Classes[i]);
    }
    auto enhancement = ContrastEnhancementFilter::New();
    enhancement->SetNumberOfThreads(static_cast<int>(inputs.NumberOfThreads));
    enhancement->SetEnhancementMode(inputs.Enhancement);
    enhancement->SetInputProbabilities(input);
    enhancement->SetVesselProbability(result.Classes[VesselClass]);
    enhancement->Update();
    result.EnhancedClasses = enhancement->GetOutputProbabilities();
  }
  for (unsigned int i = 0; i < result.EnhancedClasses.GetSize(); ++i)
  {
    WriteInBackground(inputs.OutputPrefix + "_enh_prob" + std::to_string(i + 1) + ".mha",
                      result.EnhancedClasses[i].GetPointer(),
                      WriteProbabilityImage);
  }
}

// The smoothing stays in the result, so ComputeTruthStep labels the same probabilities that the
// images were composed from.
void
SynthesizeImagesStep(const TissueProbabilityInputs & inputs, TissueProbabilityResult & result)
{
  SmoothClasses(result.Classes);
  SmoothClasses(result.EnhancedClasses);

  result.Images = SynthesizeMRImages(result.Classes,
                                     result.EnhancedClasses,
                                     inputs.Textures,
                                     inputs.AnatomicalMaps,
                                     inputs.Synthesis,
                                     inputs.NumberOfThreads);
  WriteMRImages(inputs.OutputPrefix, result.Images);
}

void
ComputeTruthStep(const TissueProbabilityInputs & inputs, TissueProbabilityResult & result)
{
  const std::string & prefix = inputs.OutputPrefix;
  // Comes first in this step, since it adds the rest to result.Classes, and ComputeTumorRegions
  // throws when that entry is absent.
  result.Truth = ComputeDiscreteTruth(result.Classes, inputs.NumberOfThreads);
  WriteInBackground(prefix + "_discrete_truth.mha", result.Truth.GetPointer());

  // The enhanced truth is the truth with 5 turned into 8 where enhancement wins.
  result.EnhancedTruth = CopyImagePixels(result.Truth.GetPointer());
  ApplyEnhancedTruth(result.EnhancedTruth, result.EnhancedClasses, inputs.NumberOfThreads);
  WriteInBackground(prefix + "_discrete_enh_truth.mha", result.EnhancedTruth.GetPointer());

  // Uses the infiltration volume that ComputeTissueClassesStep kept, and the Gad textures the
  // T1Gad image was composed with.
  result.Regions = ComputeTumorRegions(result.Classes,
                                       result.EnhancedClasses,
                                       inputs.Textures.Gad,
                                       inputs.Infiltration,
                                       inputs.EdemaThreshold,
                                       inputs.NumberOfThreads);
  WriteInBackground(prefix + "_regions.mha", result.Regions.GetPointer());
}

} // namespace vexa
