/*
 * Synthesises one noisy intensity volume for each pairing of tumour class and MR modality. For a
 * class it draws one coarse noise field that its modalities share, then for each modality adds a
 * separate fine field, scales the sum to a target level and hands the finished image to the submit
 * callback. The noise keys derive from the seed, the class number and the modality. Voxels are
 * filled in parallel by slices, while classes and modalities run one after another.
 */
#include "phantom/TumourTextures.h"

#include "common/ParallelFor.h"
#include "imaging/MRImageSynthesis.h"
#include "phantom/LatticeNoise.h"
#include "phantom/ProceduralNoise.h"

#include <cmath>

namespace vexa
{

namespace
{

// These values index the ratios, weights, grey levels and file prefixes alike, so a change of
// order here has to be made in all of those tables.
enum Modality
{
  T1 = 0,
  T2,
  FLAIR,
  ModalityCount
};
const char * const kPrefixes[ModalityCount] = { "t1_", "t2_", "flair_" };

struct TumourClass
{
  int number; // texture class number
  // Image intensity relative to grey matter, and the composition weight.
  double ratio[ModalityCount];
  double weight[ModalityCount];
};
const TumourClass kClasses[] = {
  { 5, { 0.9, 1.5, 1.6 }, { T1Weights[4], T2Weights[4], FLAIRWeights[4] } },
  { 6, { 0.62, 1.7, 1.25 }, { CoreWeight, CoreWeight, CoreWeight } },
};

// Tumour tissue is more heterogeneous than healthy tissue: necrosis,
// cellularity and microcysts vary over millimetres.
constexpr double        kHeterogeneity = 0.12;
constexpr double        kHeterogeneityCell = 3.0; // mm
constexpr double        kGrain = 0.04;
constexpr std::uint32_t kKey = 0x74756d72;

} // namespace

void
MakeTumourTextures(const PhantomPreset &                                                             preset,
                   std::uint32_t                                                                     seed,
                   const GreyMatterLevels &                                                          grey,
                   unsigned int                                                                      threads,
                   const std::function<void(const std::string &, UShortPhantomImageType::Pointer)> & submit)
{
  const double      h = preset.spacing;
  // The distance between the first and last voxel centres, not the full voxel edges: 181 voxels at
  // 1 mm span 180 mm.
  const Vec3        extent{ (preset.size[0] - 1) * h, (preset.size[1] - 1) * h, (preset.size[2] - 1) * h };
  const std::size_t nx = preset.size[0];
  const std::size_t ny = preset.size[1];
  const double      greyLevel[ModalityCount] = { grey.t1, grey.t2, grey.flair };
  // Grey matter enters every modality with weight 1.
  const double greyWeight[ModalityCount] = { T1Weights[1], T2Weights[1], FLAIRWeights[1] };

  for (const TumourClass & c : kClasses)
  {
    // Built outside the modality loop so that the images of a class vary in the same places. The
    // third hash argument is 0 here and m + 1 for the grains, which keeps their inputs distinct.
    const LatticeNoise heterogeneity(ProceduralNoise::Hash(seed, c.number, 0, kKey), kHeterogeneityCell, extent);
    for (int m = 0; m < ModalityCount; ++m)
    {
      // A grain of its own per modality: thermal-like fine structure is not
      // shared between acquisitions.
      const LatticeNoise grain(ProceduralNoise::Hash(seed, c.number, m + 1, kKey), h, extent);
      // Dividing by the class weight cancels the weight that composition applies later. With a
      // grey level of 1000, a grey weight of 1, a ratio of 0.9 and a class weight of 0.5, the
      // texture is 1800, which composition brings back to 900.
      const double       level = c.ratio[m] * greyLevel[m] * greyWeight[m] / c.weight[m];
      // A heterogeneity sample of 0.5 lowers T1 by 6% and raises T2 and FLAIR by 6%.
      const double       sign = m == T1 ? -1.0 : 1.0;

      auto                             image = UShortPhantomImageType::New();
      UShortPhantomImageType::SizeType size;
      size[0] = preset.size[0];
      size[1] = preset.size[1];
      size[2] = preset.size[2];
      image->SetRegions(size);
      UShortPhantomImageType::SpacingType spacing;
      spacing.Fill(h);
      image->SetSpacing(spacing);
      UShortPhantomImageType::PointType origin;
      origin.Fill(0.0);
      image->SetOrigin(origin);
      image->Allocate();
      unsigned short * out = image->GetBufferPointer();
      ParallelFor(threads,
                  0,
                  preset.size[2],
                  [&](std::size_t begin, std::size_t end, unsigned int)
                  {
                    for (std::size_t k = begin; k < end; ++k)
                    {
                      // Each range of slices starts at its own offset and writes only its own
                      // voxels, so the threads need no lock.
                      std::size_t n = k * nx * ny;
                      for (std::size_t j = 0; j < ny; ++j)
                      {
                        for (std::size_t i = 0; i < nx; ++i, ++n)
                        {
                          const Vec3   p{ double(i) * h, double(j) * h, double(k) * h };
                          const double v =
                            level * (1.0 + sign * kHeterogeneity * heterogeneity.Sample(p) + kGrain * grain.Sample(p));
                          // Clamped before the conversion, because a value outside the range of
                          // unsigned short would wrap round.
                          out[n] = static_cast<unsigned short>(std::lround(Clamp(v, 0.0, 65535.0)));
                        }
                      }
                    }
                  });
      submit(kPrefixes[m] + std::to_string(c.number) + ".mha", image);
    }
  }
}

} // namespace vexa
