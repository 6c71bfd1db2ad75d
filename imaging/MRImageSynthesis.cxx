/*
 * Builds four MR images from class probabilities and textures: each is a weighted sum, rescaled to
 * a common intensity range, then given noise and a smooth multiplicative bias field. Inputs are
 * checked first, so that the composition can index lists and buffers directly. A worker composes
 * and rescales while the calling thread draws the noise, and a join brings both together before
 * the noise is added. The draws come from one shared generator, the noise before the bias
 * coefficients, so reordering them changes the images. Without a drawn background, a brain mask
 * made beside the composition blanks the outside at the end.
 */
#include "imaging/MRImageSynthesis.h"

#include "common/NamedChoice.h"

#include "common/BackgroundWrites.h"
#include "common/Exception.h"
#include "common/GridCheck.h"
#include "common/ImageIO.h"
#include "common/ImageOnGrid.h"
#include "common/ImageSmoothing.h"
#include "common/Log.h"
#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"

#include <itkRescaleIntensityImageFilter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vexa
{

namespace
{

// Position of the early-infiltration class in the class list.
constexpr unsigned int EarlyInfiltrationIndex = 5;

// An empty answer from GridMismatch means that the two grids agree; any other answer is the reason
// and becomes the text of the exception.
void
RequireOnGrid(const std::string & what, const FloatImageType * image, const FloatImageType * reference)
{
  const std::string mismatch = GridMismatch(what, image, "the class probabilities", reference);
  if (!mismatch.empty())
  {
    vexaExceptionMacro("MR image synthesis: " << mismatch);
  }
}

// The count is a minimum: a longer list passes, and its surplus entries are not looked at. The
// size test comes first because the loop indexes the list up to count. Messages number entries
// from 1, so index 0 of the T1 textures is reported as "T1 texture 1".
void
RequireList(const std::string &        item,
            const std::string &        items,
            const FloatImageListType & list,
            unsigned int               count,
            const FloatImageType *     reference)
{
  if (list.GetSize() < count)
  {
    vexaExceptionMacro("MR image synthesis: needs " << count << " " << items << ", got " << list.GetSize());
  }
  for (unsigned int i = 0; i < count; ++i)
  {
    RequireOnGrid(item + " " + std::to_string(i + 1), list[i], reference);
  }
}

// value = sum_i p_i w_i t_i over the modality's classes, the terms added in
// increasing i, then the core term (class 5 of the class list) when there is
// a core texture.
FloatImageType::Pointer
Compose(const FloatImageListType & probabilities,
        const FloatImageListType & textures,
        const float *              weights,
        unsigned int               count,
        const FloatImageListType & classes,
        unsigned int               threads)
{
  // The first probability image supplies the grid. The loop below walks raw buffers with one
  // shared offset, so all probabilities and textures must lie on that same grid, which the input
  // checks establish.
  FloatImageType::Pointer    image = NewImageOnGrid<FloatImageType>(probabilities[0], true);
  std::vector<const float *> p(count);
  std::vector<const float *> t(count);
  std::vector<float>         w(weights, weights + count);
  for (unsigned int i = 0; i < count; ++i)
  {
    p[i] = probabilities[i]->GetBufferPointer();
    t[i] = textures[i]->GetBufferPointer();
  }
  // A list longer than count holds the core texture at index count. For Gad that is texture 6, but
  // its probability still comes from the plain class list, because entry 5 of the enhanced list is
  // already an ordinary term of the sum.
  if (textures.GetSize() > count)
  {
    p.push_back(classes[EarlyInfiltrationIndex]->GetBufferPointer());
    t.push_back(textures[count]->GetBufferPointer());
    w.push_back(CoreWeight);
  }
  const unsigned int terms = static_cast<unsigned int>(p.size());
  float *            out = image->GetBufferPointer();
  ParallelFor(threads,
              0,
              image->GetLargestPossibleRegion().GetNumberOfPixels(),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                // Each voxel is computed from its own offset alone and written by one piece, so
                // the way the range is split does not affect the result.
                for (std::size_t o = begin; o < end; ++o)
                {
                  float value = 0.0f;
                  for (unsigned int i = 0; i < terms; ++i)
                  {
                    value += p[i][o] * w[i] * t[i][o];
                  }
                  out[o] = value;
                }
              });
  return image;
}

// The magnitude of v plus complex noise: realNoise in the channel that holds
// the signal, imaginaryNoise in the other.
inline float
RicianMagnitude(float v, float realNoise, float imaginaryNoise)
{
  // For v = 3, realNoise = 0 and imaginaryNoise = 4 the magnitude is 5. The result is never
  // negative, and with both noises at zero it is the absolute value of v.
  const float real = v + realNoise;
  return std::sqrt(real * real + imaginaryNoise * imaginaryNoise);
}

// Stretches the image linearly so that its own minimum maps to 0 and its own maximum to
// LargestIntensity. Each modality is stretched by its own range, so ratios between modalities are
// not kept.
FloatImageType::Pointer
Rescale(const FloatImageType * image)
{
  using RescaleType = itk::RescaleIntensityImageFilter<FloatImageType, FloatImageType>;
  auto rescale = RescaleType::New();
  rescale->SetInput(image);
  rescale->SetOutputMinimum(0.0f);
  rescale->SetOutputMaximum(SynthesisConstants::LargestIntensity);
  rescale->Update();
  FloatImageType::Pointer result = rescale->GetOutput();
  // Detaches the image from the filter, which goes away at the end of this function, so that later
  // in-place changes are not tied to a pipeline.
  result->DisconnectPipeline();
  return result;
}

} // namespace

bool
ParseNoiseModel(const std::string & name, NoiseModel & model)
{
  return ParseNamedChoice(name, { { "gaussian", NoiseModel::Gaussian }, { "rician", NoiseModel::Rician } }, model);
}

void
CheckMRImageSynthesisInputs(const FloatImageListType &       classes,
                            const FloatImageListType &       enhancedClasses,
                            const MRTextureSet &             textures,
                            const FloatImageListType &       anatomicalMaps,
                            const MRImageSynthesisSettings & settings)
{
  // The first class image is the reference grid of every later check, so its presence has to be
  // settled before anything is compared with it.
  if (classes.GetSize() < 5 || classes[0].IsNull())
  {
    vexaExceptionMacro("MR image synthesis: needs 5 class probabilities, got " << classes.GetSize());
  }
  const FloatImageType * reference = classes[0];
  // The sixth class is read only for the core term, so it is required only when the textures
  // include a core.
  RequireList("class probability", "class probabilities", classes, textures.HasCore() ? 6 : 5, reference);
  RequireList("enhanced class probability", "enhanced class probabilities", enhancedClasses, 6, reference);
  CheckMRTextures(textures, anatomicalMaps, settings, reference);
}

void
CheckMRTextures(const MRTextureSet &             textures,
                const FloatImageListType &       anatomicalMaps,
                const MRImageSynthesisSettings & settings,
                const FloatImageType *           reference)
{
  if (reference == nullptr)
  {
    vexaExceptionMacro("MR image synthesis: no reference grid");
  }
  // The core takes part in all four images or in none.
  const bool core = textures.T1.GetSize() > 5 || textures.T2.GetSize() > 5 || textures.FLAIR.GetSize() > 5 ||
                    textures.Gad.GetSize() > 6;
  // One list longer than its basic length makes the core compulsory everywhere, with exact sizes:
  // 6 T1 textures beside 5 T2 textures throw, and so do 7 T1 textures. Without a core the minimum
  // counts below complete this, leaving exactly 5, 5, 5 and 6.
  if (core && (textures.T1.GetSize() != 6 || textures.T2.GetSize() != 6 || textures.FLAIR.GetSize() != 6 ||
               textures.Gad.GetSize() != 7))
  {
    vexaExceptionMacro("MR image synthesis: the core textures must come for T1, T2, FLAIR and Gad together; got "
                       << textures.T1.GetSize() << " T1, " << textures.T2.GetSize() << " T2, "
                       << textures.FLAIR.GetSize() << " FLAIR and " << textures.Gad.GetSize() << " Gad textures");
  }
  const unsigned int extra = core ? 1 : 0;
  RequireList("T1 texture", "T1 textures", textures.T1, 5 + extra, reference);
  RequireList("T2 texture", "T2 textures", textures.T2, 5 + extra, reference);
  RequireList("FLAIR texture", "FLAIR textures", textures.FLAIR, 5 + extra, reference);
  RequireList("Gad texture", "Gad textures", textures.Gad, 6 + extra, reference);
  // Only the inputs of the chosen background treatment are checked, so the background textures may
  // be absent when the background is cut away, and the maps when it is drawn.
  if (settings.DrawBackground)
  {
    RequireOnGrid("T1 background texture", textures.T1Background, reference);
    RequireOnGrid("T2 background texture", textures.T2Background, reference);
  }
  else
  {
    // The brain outline is the sum of all maps but the last (vessel).
    RequireList("anatomical map", "anatomical maps", anatomicalMaps, 2, reference);
    // Extends the grid check to every map that is summed, since the call above looks at the first
    // two only. With four maps, the first three are checked and the last, which is not read, is
    // not.
    for (unsigned int i = 0; i + 1 < anatomicalMaps.GetSize(); ++i)
    {
      RequireOnGrid("anatomical map " + std::to_string(i + 1), anatomicalMaps[i], reference);
    }
  }
}

// Noise is added after the rescaling, so the noise deviations are in units of the 0 to
// LargestIntensity scale, not of the textures. The bias follows the noise and therefore scales it
// too.
MRImageSet
SynthesizeMRImages(const FloatImageListType &       classes,
                   const FloatImageListType &       enhancedClasses,
                   const MRTextureSet &             textures,
                   const FloatImageListType &       anatomicalMaps,
                   const MRImageSynthesisSettings & settings,
                   unsigned int                     numberOfThreads)
{
  // Checking before the worker starts means that bad input throws on the calling thread, before
  // any random number is taken.
  CheckMRImageSynthesisInputs(classes, enhancedClasses, textures, anatomicalMaps, settings);
  const unsigned int threads = ResolveThreadCount(numberOfThreads);
  Log::GetInstance()->WriteString("Generating multimodal MR images\n");

  MRImageSet        images;
  const std::size_t voxels = classes[0]->GetLargestPossibleRegion().GetNumberOfPixels();
  // 1 inside the brain outline; only needed when the background is cut away.
  std::vector<unsigned char> brainMask;

  // The images are composed on a worker while this thread draws the noise:
  // the draws follow the voxel order, four modalities per voxel, and do not
  // depend on the images, so they are taken first and added afterwards.
  std::vector<float> noise;
  const bool         rician = settings.Noise == NoiseModel::Rician;
  const unsigned int perVoxel = rician ? 8 : 4;
  // The task captures the locals by reference and is the only one to touch the images and the mask
  // until the join below. It is declared after them, so it is also destroyed before them.
  ConcurrentTask     composer(
    [&]
    {
      images.T1Gad = Compose(enhancedClasses, textures.Gad, GadWeights, 6, classes, threads);
      images.T1 = Compose(classes, textures.T1, T1Weights, 5, classes, threads);
      images.T2 = Compose(classes, textures.T2, T2Weights, 5, classes, threads);
      images.FLAIR = Compose(classes, textures.FLAIR, FLAIRWeights, 5, classes, threads);

      if (settings.DrawBackground)
      {
        float *       gad = images.T1Gad->GetBufferPointer();
        float *       t1 = images.T1->GetBufferPointer();
        float *       t2 = images.T2->GetBufferPointer();
        float *       flair = images.FLAIR->GetBufferPointer();
        const float * t1Background = textures.T1Background->GetBufferPointer();
        const float * t2Background = textures.T2Background->GetBufferPointer();
        ParallelFor(threads,
                    0,
                    voxels,
                    [&](std::size_t begin, std::size_t end, unsigned int)
                    {
                      for (std::size_t o = begin; o < end; ++o)
                      {
                        // The two T1-type images share one background texture and the two T2-type
                        // images the other. Adding it before the rescaling makes tissue and
                        // background go through the same stretch.
                        gad[o] += t1Background[o];
                        t1[o] += t1Background[o];
                        t2[o] += t2Background[o];
                        flair[o] += t2Background[o];
                      }
                    });
      }
      else
      {
        // Starts with every voxel inside, and the loop below clears those outside. One byte per
        // voxel lets threads write neighbouring entries without sharing storage, which a packed
        // vector of bool would not.
        brainMask.assign(voxels, 1);
        FloatImageListType smoothed;
        // Leaves out the last map. The smoothed list keeps the images alive while the loop reads
        // them through raw pointers.
        for (unsigned int i = 0; i + 1 < anatomicalMaps.GetSize(); ++i)
        {
          smoothed.Append(SmoothImage(anatomicalMaps[i], SynthesisConstants::BrainOutlineSmoothingVariance));
        }
        std::vector<const float *> maps(smoothed.GetSize());
        for (unsigned int i = 0; i < smoothed.GetSize(); ++i)
        {
          maps[i] = smoothed[i]->GetBufferPointer();
        }
        float *         gad = images.T1Gad->GetBufferPointer();
        unsigned char * mask = brainMask.data();
        ParallelFor(threads,
                    0,
                    voxels,
                    [&](std::size_t begin, std::size_t end, unsigned int)
                    {
                      for (std::size_t o = begin; o < end; ++o)
                      {
                        float sum = 0.0f;
                        for (const float * map : maps)
                        {
                          sum += map[o];
                        }
                        // A sum exactly at the threshold counts as inside. Only the Gad image is
                        // cut here, ahead of its rescaling, so its outside values do not stretch
                        // its range; the other three keep theirs until the final cut.
                        if (sum < SynthesisConstants::BrainOutlineThreshold)
                        {
                          gad[o] = 0.0f;
                          mask[o] = 0;
                        }
                      }
                    });
      }

      images.T1Gad = Rescale(images.T1Gad);
      images.T1 = Rescale(images.T1);
      images.T2 = Rescale(images.T2);
      images.FLAIR = Rescale(images.FLAIR);
    });
  {
    const float gadStddev = static_cast<float>(settings.GadNoiseStddev);
    const float t1Stddev = static_cast<float>(settings.T1NoiseStddev);
    const float t2Stddev = static_cast<float>(settings.T2NoiseStddev);
    const float flairStddev = static_cast<float>(settings.FLAIRNoiseStddev);
    // NormalFromWords takes a variance, so the deviations are squared once here.
    const float gadVariance = gadStddev * gadStddev;
    const float t1Variance = t1Stddev * t1Stddev;
    const float t2Variance = t2Stddev * t2Stddev;
    const float flairVariance = flairStddev * flairStddev;

    RandomGenerator * rng = RandomGenerator::GetInstance();
    // Rician noise takes two draws per modality and voxel (the real channel's
    // first), Gaussian noise one; the same draws in the same order as when
    // they were taken voxel by voxel into the composed images. Only the words
    // are taken here, a block at a time; the workers turn the previous block
    // into values meanwhile (a zero variance takes no words).
    float variances[8];
    for (unsigned int m = 0; m < perVoxel; ++m)
    {
      const float all[4] = { gadVariance, t1Variance, t2Variance, flairVariance };
      // With Rician noise the entries come in pairs: m = 0 and 1 give Gad, 2 and 3 T1, 4 and 5 T2,
      // 6 and 7 FLAIR. The adding loop reads the noise in this same layout.
      variances[m] = all[rician ? m / 2 : m];
    }
    unsigned int wordsPerVoxel = 0;
    for (unsigned int m = 0; m < perVoxel; ++m)
    {
      // Each normal value uses two words. Gaussian noise with only the T2 deviation at zero needs
      // 6 words per voxel, Rician noise in all modalities 16. Setting one deviation to zero thus
      // shifts the words that the others receive.
      wordsPerVoxel += variances[m] > 0.0f ? 2 : 0;
    }
    // The whole noise field is held at once: a grid of 256 x 256 x 256 voxels takes 256 MiB for
    // Gaussian noise and twice that for Rician.
    noise.resize(perVoxel * voxels);
    constexpr std::size_t           BlockVoxels = std::size_t(1) << 17;
    std::vector<std::uint32_t>      words[2];
    std::unique_ptr<ConcurrentTask> converter;
    for (std::size_t first = 0, block = 0; first < voxels; first += BlockVoxels, ++block)
    {
      const std::size_t            count = std::min(BlockVoxels, voxels - first);
      // The two buffers alternate. While block 3 is drawn into buffer 1, the converter may still
      // read block 2 from buffer 0; block 1, the previous user of buffer 1, was joined before the
      // converter of block 2 started. Resizing here therefore cannot move words that are being
      // read.
      std::vector<std::uint32_t> & w = words[block % 2];
      w.resize(count * wordsPerVoxel);
      rng->GetIntegers(w.data(), w.size());
      // Waits for the previous block before replacing its task, so at most one block is being
      // converted and its buffer is free for the next round.
      if (converter)
      {
        converter->Join();
      }
      converter = std::make_unique<ConcurrentTask>(
        [&, first, count, source = w.data()]
        {
          ParallelFor(threads,
                      0,
                      count,
                      [&](std::size_t begin, std::size_t end, unsigned int)
                      {
                        // The fixed number of words per voxel lets a piece find its first word
                        // without knowing the others, so the noise does not depend on the thread
                        // count. The word offset is relative to the block, the noise offset to the
                        // whole image.
                        const std::uint32_t * word = source + begin * wordsPerVoxel;
                        float *               n = noise.data() + (first + begin) * perVoxel;
                        for (std::size_t o = begin; o < end; ++o)
                        {
                          for (unsigned int m = 0; m < perVoxel; ++m)
                          {
                            if (variances[m] > 0.0f)
                            {
                              *n++ = RandomGenerator::NormalFromWords(word[0], word[1], 0.0f, variances[m]);
                              word += 2;
                            }
                            else
                            {
                              *n++ = 0.0f;
                            }
                          }
                        }
                      });
        });
    }
    // The last block has no successor to wait for it, and the noise is read below.
    if (converter)
    {
      converter->Join();
    }
  }
  // From here on the images and the brain mask are complete and belong to the calling thread
  // again.
  composer.Join();
  {
    float *       gad = images.T1Gad->GetBufferPointer();
    float *       t1 = images.T1->GetBufferPointer();
    float *       t2 = images.T2->GetBufferPointer();
    float *       flair = images.FLAIR->GetBufferPointer();
    const float * n = noise.data();
    ParallelFor(threads,
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  if (rician)
                  {
                    for (std::size_t o = begin; o < end; ++o)
                    {
                      const float * d = n + 8 * o;
                      gad[o] = RicianMagnitude(gad[o], d[0], d[1]);
                      t1[o] = RicianMagnitude(t1[o], d[2], d[3]);
                      t2[o] = RicianMagnitude(t2[o], d[4], d[5]);
                      flair[o] = RicianMagnitude(flair[o], d[6], d[7]);
                    }
                    return;
                  }
                  for (std::size_t o = begin; o < end; ++o)
                  {
                    // Gaussian noise can push a voxel below zero; nothing is clamped at this
                    // point.
                    gad[o] += n[4 * o];
                    t1[o] += n[4 * o + 1];
                    t2[o] += n[4 * o + 2];
                    flair[o] += n[4 * o + 3];
                  }
                });
  }
  // Assigning an empty vector gives the memory back, whereas clear would keep the capacity through
  // the bias stage.
  noise = std::vector<float>();

  Log::GetInstance()->WriteString("Inserting artificial inhomogeneity\n");
  // Each call draws its own coefficients, so every modality gets a different field, and the order
  // of the calls decides which draws it receives.
  InsertInhomogeneity(images.T1Gad, settings.GadMaxBiasDegree, threads);
  InsertInhomogeneity(images.T1, settings.T1MaxBiasDegree, threads);
  InsertInhomogeneity(images.T2, settings.T2MaxBiasDegree, threads);
  InsertInhomogeneity(images.FLAIR, settings.FLAIRMaxBiasDegree, threads);

  // Noise has been added outside the brain as well since the first cut, so the mask is applied
  // again, this time to all four images and as the last step.
  if (!settings.DrawBackground)
  {
    float *               gad = images.T1Gad->GetBufferPointer();
    float *               t1 = images.T1->GetBufferPointer();
    float *               t2 = images.T2->GetBufferPointer();
    float *               flair = images.FLAIR->GetBufferPointer();
    const unsigned char * mask = brainMask.data();
    ParallelFor(threads,
                0,
                voxels,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  for (std::size_t o = begin; o < end; ++o)
                  {
                    if (mask[o] == 0)
                    {
                      gad[o] = 0.0f;
                      t1[o] = 0.0f;
                      t2[o] = 0.0f;
                      flair[o] = 0.0f;
                    }
                  }
                });
  }
  return images;
}

void
WriteMRImages(const std::string & prefix, const MRImageSet & images)
{
  Log::GetInstance()->WriteString("Writing final images\n");
  // The suffix is appended to the prefix as it stands: "out/case" gives "out/case_T1Gad.mha".
  WriteInBackground(prefix + "_T1Gad.mha", images.T1Gad.GetPointer(), WriteRescaledImage);
  WriteInBackground(prefix + "_T1.mha", images.T1.GetPointer(), WriteRescaledImage);
  WriteInBackground(prefix + "_T2.mha", images.T2.GetPointer(), WriteRescaledImage);
  WriteInBackground(prefix + "_FLAIR.mha", images.FLAIR.GetPointer(), WriteRescaledImage);
}

// Multiplies the image in place by exp(s), where s is a random polynomial of the voxel position.
// The draws are made on the calling thread before the parallel part begins.
void
InsertInhomogeneity(FloatImageType * image, unsigned int maxDegree, unsigned int numberOfThreads)
{
  if (image == nullptr)
  {
    vexaExceptionMacro("InsertInhomogeneity: no image");
  }
  // Degree 0 leaves the image as it is, negative voxels included, and takes no draws, so it also
  // changes the draws that later calls receive.
  if (maxDegree == 0)
  {
    return;
  }
  if (!HoldsPixelData(image))
  {
    vexaExceptionMacro("InsertInhomogeneity: the image buffer does not hold its whole grid");
  }

  // Coefficients c_k = (2 r - 1) / 2^k, drawn in monomial order.
  RandomGenerator *  rng = RandomGenerator::GetInstance();
  // The number of monomials in three variables up to the given degree: 4 for degree 1, 10 for
  // degree 2, 20 for degree 3. It must equal the length of the exponent list built below, which is
  // indexed in step with it.
  const unsigned int count = (maxDegree + 3) * (maxDegree + 2) * (maxDegree + 1) / 6;
  std::vector<float> coefficients(count);
  for (unsigned int k = 0; k < count; ++k)
  {
    const float r = rng->GetUniformClosed();
    // The float overflows to infinity from k = 128 on, which makes those coefficients zero. Degree
    // 8, with 165 terms, is the first to get there.
    const float power = std::pow(2.0f, static_cast<float>(k));
    // With r in [0, 1], c_0 lies in [-1, 1], c_1 in [-0.5, 0.5] and so on, so the magnitudes add
    // up to less than 2.
    coefficients[k] = static_cast<float>((2.0 * r - 1.0) * (1.0 / static_cast<double>(power)));
  }

  // Exponents (a, b, e) of x^a y^b z^e: total degree t = 0..d, then a = 0..t,
  // then b = 0..t-a, e = t-a-b; degree 1 gives 1, z, y, x.
  struct Monomial
  {
    unsigned int a, b, e;
  };
  std::vector<Monomial> monomials;
  for (unsigned int t = 0; t <= maxDegree; ++t)
  {
    for (unsigned int a = 0; a <= t; ++a)
    {
      for (unsigned int b = 0; b <= t - a; ++b)
      {
        // Degree 2 goes on with z^2, yz, y^2, xz, xy, x^2. Since coefficients shrink with the
        // index, this order also sets how strong each term can be: z^2 at most 1/16, x^2 at most
        // 1/512.
        monomials.push_back({ a, b, t - a - b });
      }
    }
  }

  // Powers of the normalised coordinate q = 2 (i - N/2) / N of each axis,
  // tabulated per index so that the voxel loop only multiplies.
  const auto                      size = image->GetLargestPossibleRegion().GetSize();
  std::vector<std::vector<float>> powers[3];
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    const std::size_t n = size[axis];
    powers[axis].assign(maxDegree + 1, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i)
    {
      const double half = static_cast<double>(n) / 2.0;
      // For n = 4 the coordinates are -1, -0.5, 0 and 0.5. They stay within [-1, 1], so no
      // monomial exceeds 1 in magnitude and s stays within the sum of the coefficient magnitudes.
      const float  q = static_cast<float>(2.0 * (static_cast<double>(i) - half) / static_cast<double>(n));
      for (unsigned int p = 0; p <= maxDegree; ++p)
      {
        // A zero exponent gives 1 even at q = 0, so the constant term also holds in the middle of
        // the axis.
        powers[axis][p][i] = std::pow(q, static_cast<float>(p));
      }
    }
  }

  // c_m x^a per monomial and x index. Each voxel's sum runs over the
  // monomials in order with the products ((c_m x^a) y^b) z^e; four voxels of a
  // row are summed side by side, lane by lane with the same operations.
  const std::size_t  nx = size[0];
  const std::size_t  ny = size[1];
  const std::size_t  terms = monomials.size();
  std::vector<float> weightedX(terms * nx);
  for (std::size_t m = 0; m < terms; ++m)
  {
    for (std::size_t ix = 0; ix < nx; ++ix)
    {
      weightedX[m * nx + ix] = coefficients[m] * powers[0][monomials[m].a][ix];
    }
  }

  using Float4 = float __attribute__((vector_size(16)));
  float * buffer = image->GetBufferPointer();
  ParallelFor(ResolveThreadCount(numberOfThreads),
              0,
              size[2],
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                // Each piece has its own scratch arrays, so threads share only the read-only
                // tables and write to separate z slices. The z factors are set once per slice and
                // the y factors once per row.
                std::vector<float>  s(nx);
                std::vector<Float4> yFactor(terms);
                std::vector<Float4> zFactor(terms);
                for (std::size_t iz = begin; iz < end; ++iz)
                {
                  for (std::size_t m = 0; m < terms; ++m)
                  {
                    const float z = powers[2][monomials[m].e][iz];
                    zFactor[m] = Float4{ z, z, z, z };
                  }
                  for (std::size_t iy = 0; iy < ny; ++iy)
                  {
                    for (std::size_t m = 0; m < terms; ++m)
                    {
                      const float y = powers[1][monomials[m].b][iy];
                      yFactor[m] = Float4{ y, y, y, y };
                    }
                    // s = sum_m c_m x^a y^b z^e;  f = clamp(exp(s), smallest, largest factor)
                    std::size_t ix = 0;
                    // Takes whole groups of four and leaves the rest to the scalar loop: for nx =
                    // 10 it handles 0 to 7, and 8 and 9 remain.
                    for (; ix + 4 <= nx; ix += 4)
                    {
                      Float4 sum{ 0.0f, 0.0f, 0.0f, 0.0f };
                      for (std::size_t m = 0; m < terms; ++m)
                      {
                        Float4 cx;
                        // Copies instead of casting the pointer, because a group need not start on
                        // a 16-byte boundary.
                        std::memcpy(&cx, weightedX.data() + m * nx + ix, sizeof(cx));
                        sum += cx * yFactor[m] * zFactor[m];
                      }
                      std::memcpy(s.data() + ix, &sum, sizeof(sum));
                    }
                    for (; ix < nx; ++ix)
                    {
                      float sum = 0.0f;
                      for (std::size_t m = 0; m < terms; ++m)
                      {
                        // All four lanes hold the same factor, so lane 0 serves the single voxel.
                        sum += weightedX[m * nx + ix] * yFactor[m][0] * zFactor[m][0];
                      }
                      s[ix] = sum;
                    }
                    // x runs fastest in the buffer, then y, then z.
                    float * row = buffer + (iz * ny + iy) * nx;
                    for (ix = 0; ix < nx; ++ix)
                    {
                      float f = std::exp(s[ix]);
                      if (f > SynthesisConstants::LargestBiasFactor)
                      {
                        f = SynthesisConstants::LargestBiasFactor;
                      }
                      if (f < SynthesisConstants::SmallestBiasFactor)
                      {
                        f = SynthesisConstants::SmallestBiasFactor;
                      }
                      const float value = row[ix] * f;
                      // Removes the negative values that Gaussian noise left. There is no upper
                      // limit, so a bright voxel may end above LargestIntensity.
                      row[ix] = value < 0.0f ? 0.0f : value;
                    }
                  }
                }
              });
}

} // namespace vexa
