// Prints how the tumour of one finished run looks in its images and how well
// the region truth "_regions.mha" agrees with them:
//
//   bench_GliomaAcceptance <output directory> <dataset name>
//
// Reference tissue is pure (probability above 0.9) white or grey matter that
// the tumour has not reached (region 0, tumour classes below 0.02). "Local"
// levels are per voxel: the Gaussian-weighted mean (sigma 5 mm, widened where
// no reference tissue is near) of the reference tissue around it, so that they
// follow the bias field; the 40 mm means are plain means within 40 mm of the
// tumour centre. "Contralateral" is within 40 mm of the tumour centre mirrored
// across the image's mid-sagittal plane, "far" more than 40 mm from every
// tumour voxel. Vessels (truth label 7 or vessel class above 0.05) are left out
// of the T2 floor and of the T1Gad-bright voxels. High-pass residuals are a voxel minus the mean of its
// 3x3x3 neighbourhood; the SNR is the mean over the residual's standard
// deviation, scaled by sqrt(27/26) to the noise of one voxel. It is a lower
// bound of the noise-only SNR: the residual also holds fine texture.
#include "common/ImageIO.h"
#include "common/ImageTypes.h"

#include <itkSignedMaurerDistanceMapImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using namespace vexa;

struct Volume
{
  FloatImageType::Pointer image;
  const float *           v = nullptr;

  explicit Volume(const std::string & file)
    : image(ReadFloatImage(file))
    , v(image->GetBufferPointer())
  {
  }
  float
  operator[](std::size_t n) const
  {
    return v[n];
  }
};

struct Mean
{
  double sum = 0.0;
  double count = 0.0;
  void
  Add(double x)
  {
    sum += x;
    count += 1.0;
  }
  double
  Get() const
  {
    return count > 0.0 ? sum / count : std::nan("");
  }
};

// Distance in mm from every voxel to the nearest voxel of the mask.
FloatImageType::Pointer
DistanceTo(const LabelImageType * mask)
{
  using FilterType = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, FloatImageType>;
  auto filter = FilterType::New();
  filter->SetInput(mask);
  filter->SetUseImageSpacing(true);
  filter->SetSquaredDistance(false);
  filter->SetInsideIsPositive(false);
  filter->Update();
  return filter->GetOutput();
}

FloatImageType::Pointer
Smooth(const FloatImageType * image, double sigma)
{
  using FilterType = itk::SmoothingRecursiveGaussianImageFilter<FloatImageType, FloatImageType>;
  auto filter = FilterType::New();
  filter->SetInput(image);
  filter->SetSigma(sigma);
  filter->Update();
  return filter->GetOutput();
}

// The level of the masked tissue around every voxel: the Gaussian-weighted
// mean (sigma in mm) of the image over the mask, which follows the bias field.
std::vector<float>
LocalLevel(const Volume & image, const std::vector<unsigned char> & mask, double sigma)
{
  const std::size_t       voxels = mask.size();
  FloatImageType::Pointer weighted = FloatImageType::New();
  weighted->CopyInformation(image.image);
  weighted->SetRegions(image.image->GetLargestPossibleRegion());
  weighted->Allocate();
  FloatImageType::Pointer weights = FloatImageType::New();
  weights->CopyInformation(image.image);
  weights->SetRegions(image.image->GetLargestPossibleRegion());
  weights->Allocate();
  for (std::size_t n = 0; n < voxels; ++n)
  {
    weighted->GetBufferPointer()[n] = mask[n] ? image[n] : 0.0f;
    weights->GetBufferPointer()[n] = mask[n] ? 1.0f : 0.0f;
  }
  FloatImageType::Pointer a = Smooth(weighted, sigma);
  FloatImageType::Pointer b = Smooth(weights, sigma);
  std::vector<float>      level(voxels);
  for (std::size_t n = 0; n < voxels; ++n)
  {
    const float w = b->GetBufferPointer()[n];
    level[n] = w > 1e-3f ? a->GetBufferPointer()[n] / w : std::nanf("");
  }
  // Deep inside a large tumour the tissue is farther away: widen the window.
  if (sigma < 40.0)
  {
    std::vector<float> wide;
    for (std::size_t n = 0; n < voxels; ++n)
    {
      if (std::isnan(level[n]))
      {
        if (wide.empty())
          wide = LocalLevel(image, mask, 2.0 * sigma);
        level[n] = wide[n];
      }
    }
  }
  return level;
}

// A voxel minus the mean of its 3x3x3 neighbourhood (0 on the border).
std::vector<float>
HighPass(const Volume & image)
{
  const auto         size = image.image->GetLargestPossibleRegion().GetSize();
  const std::size_t  nx = size[0], ny = size[1], nz = size[2];
  std::vector<float> r(nx * ny * nz, 0.0f);
  for (std::size_t z = 1; z + 1 < nz; ++z)
    for (std::size_t y = 1; y + 1 < ny; ++y)
      for (std::size_t x = 1; x + 1 < nx; ++x)
      {
        double s = 0.0;
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              s += image[((z + dz) * ny + (y + dy)) * nx + (x + dx)];
        const std::size_t n = (z * ny + y) * nx + x;
        r[n] = static_cast<float>(image[n] - s / 27.0);
      }
  return r;
}

} // namespace

int
main(int argc, char * argv[])
{
  if (argc != 3)
  {
    std::cerr << "Usage: " << argv[0] << " <output directory> <dataset name>\n";
    return 2;
  }
  const std::string prefix = std::string(argv[1]) + "/" + argv[2];
  try
  {
    const Volume t1(prefix + "_T1.mha"), t2(prefix + "_T2.mha"), flair(prefix + "_FLAIR.mha"),
      gad(prefix + "_T1Gad.mha");
    const Volume white(prefix + "_prob1.mha"), grey(prefix + "_prob2.mha"), core(prefix + "_prob6.mha"),
      vessel(prefix + "_prob7.mha"), infil(prefix + "_infil.mha");
    LabelImageType::Pointer truthImage = ReadLabelImage(prefix + "_discrete_enh_truth.mha");
    LabelImageType::Pointer regionImage = ReadLabelImage(prefix + "_regions.mha");
    const unsigned char *   truth = truthImage->GetBufferPointer();
    const unsigned char *   region = regionImage->GetBufferPointer();
    const auto              size = truthImage->GetLargestPossibleRegion().GetSize();
    const auto              spacing = truthImage->GetSpacing();
    const std::size_t       nx = size[0], ny = size[1], nz = size[2], voxels = nx * ny * nz;
    const double            mL = spacing[0] * spacing[1] * spacing[2] / 1000.0;
    // Probabilities are stored in 1/65535, the MR images rescaled to 0..4096.
    const float P = 65535.0f;

    // The tumour: labels 5, 6 and 8 of the enhanced truth, or any region.
    LabelImageType::Pointer tumourMask = LabelImageType::New();
    tumourMask->CopyInformation(truthImage);
    tumourMask->SetRegions(truthImage->GetLargestPossibleRegion());
    tumourMask->Allocate(true);
    double cx = 0, cy = 0, cz = 0, tumourCount = 0;
    for (std::size_t n = 0; n < voxels; ++n)
    {
      const bool tumour = truth[n] == 5 || truth[n] == 6 || truth[n] == 8 || region[n] == 1 || region[n] == 3;
      if (tumour)
      {
        tumourMask->GetBufferPointer()[n] = 1;
        cx += static_cast<double>(n % nx);
        cy += static_cast<double>((n / nx) % ny);
        cz += static_cast<double>(n / (nx * ny));
        tumourCount += 1;
      }
    }
    cx /= tumourCount;
    cy /= tumourCount;
    cz /= tumourCount;
    FloatImageType::Pointer distanceImage = DistanceTo(tumourMask);
    const float *           distance = distanceImage->GetBufferPointer();
    auto                    mmFrom = [&](std::size_t n, double x0, double y0, double z0)
    {
      const double dx = (double(n % nx) - x0) * spacing[0];
      const double dy = (double((n / nx) % ny) - y0) * spacing[1];
      const double dz = (double(n / (nx * ny)) - z0) * spacing[2];
      return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    const double mirrorX = double(nx - 1) - cx;
    const double kLocal = 40.0;
    // The bias field drifts by tens of per cent over a few centimetres.
    const double kLevelSigma = 5.0;
    const Volume tumourClass(prefix + "_prob5.mha");
    auto         untouched = [&](std::size_t n) { return region[n] == 0 && tumourClass[n] + core[n] < 0.02f * P; };

    Mean           localGrey[4], localWhite[4], contraWhite[4], coreMean[3], coreLocal[3], edemaFlair, edemaLocal;
    const Volume * modalities[4] = { &t1, &t2, &flair, &gad };
    // Per voxel, the white and grey matter levels around it (sigma kLevelSigma).
    std::vector<unsigned char> pureWhite(voxels), pureGrey(voxels);
    for (std::size_t n = 0; n < voxels; ++n)
    {
      pureWhite[n] = untouched(n) && white[n] > 0.9f * P;
      pureGrey[n] = untouched(n) && grey[n] > 0.9f * P;
    }
    std::vector<float> whiteLevel[4], greyLevel[4];
    for (int m = 0; m < 4; ++m)
    {
      whiteLevel[m] = LocalLevel(*modalities[m], pureWhite, kLevelSigma);
      greyLevel[m] = LocalLevel(*modalities[m], pureGrey, kLevelSigma);
    }
    double coreCount = 0, regionCount[4] = { 0, 0, 0, 0 };
    for (std::size_t n = 0; n < voxels; ++n)
    {
      regionCount[region[n] < 4 ? region[n] : 0] += 1;
      const bool local = mmFrom(n, cx, cy, cz) <= kLocal;
      if (untouched(n) && local && grey[n] > 0.9f * P)
        for (int m = 0; m < 4; ++m)
          localGrey[m].Add((*modalities[m])[n]);
      if (untouched(n) && local && white[n] > 0.9f * P)
        for (int m = 0; m < 4; ++m)
          localWhite[m].Add((*modalities[m])[n]);
      if (untouched(n) && mmFrom(n, mirrorX, cy, cz) <= kLocal && white[n] > 0.9f * P)
        for (int m = 0; m < 4; ++m)
          contraWhite[m].Add((*modalities[m])[n]);
      if (core[n] > 0.9f * P)
      {
        coreCount += 1;
        for (int m = 0; m < 3; ++m)
          coreMean[m].Add((*modalities[m])[n]);
        coreLocal[0].Add(t1[n] / greyLevel[0][n]);
        coreLocal[1].Add(t2[n] / greyLevel[1][n]);
        coreLocal[2].Add(flair[n] / whiteLevel[2][n]);
      }
      if (region[n] == 2)
      {
        edemaFlair.Add(flair[n]);
        edemaLocal.Add(flair[n] / whiteLevel[2][n]);
      }
    }

    {
      double byLabel[4][9] = {};
      for (std::size_t n = 0; n < voxels; ++n)
        if (region[n] < 4 && truth[n] < 9)
          byLabel[region[n]][truth[n]] += 1;
      for (int r = 1; r < 4; ++r)
      {
        std::printf("Region %d by enhanced truth label (mL):", r);
        for (int l = 0; l < 9; ++l)
          std::printf(" %d:%.2f", l, byLabel[r][l] * mL);
        std::printf("\n");
      }
    }
    std::printf("Tumour centre at voxel (%.1f, %.1f, %.1f); regions: core %.2f mL, edema %.2f mL, enhancing %.2f mL\n",
                cx,
                cy,
                cz,
                regionCount[1] * mL,
                regionCount[2] * mL,
                regionCount[3] * mL);
    std::printf("Reference levels (T1, T2, FLAIR, T1Gad): local WM %.0f %.0f %.0f %.0f (%g voxels), local GM %.0f %.0f "
                "%.0f %.0f (%g voxels), contralateral WM FLAIR %.0f (%g voxels)\n",
                localWhite[0].Get(),
                localWhite[1].Get(),
                localWhite[2].Get(),
                localWhite[3].Get(),
                localWhite[0].count,
                localGrey[0].Get(),
                localGrey[1].Get(),
                localGrey[2].Get(),
                localGrey[3].Get(),
                localGrey[0].count,
                contraWhite[2].Get(),
                contraWhite[2].count);

    // Core.
    std::printf("Core (class 6 > 0.9, %.2f mL): T1 %.2f x local GM (<= 0.75), T2 %.2f x local GM (>= 1.4), FLAIR "
                "%.2f x local WM (>= 1.0); against the 40 mm means: %.2f, %.2f, %.2f\n",
                coreCount * mL,
                coreLocal[0].Get(),
                coreLocal[1].Get(),
                coreLocal[2].Get(),
                coreMean[0].Get() / localGrey[0].Get(),
                coreMean[1].Get() / localGrey[1].Get(),
                coreMean[2].Get() / localWhite[2].Get());
    {
      const float floor = 0.05f * static_cast<float>(localWhite[1].Get());
      double      dark = 0, darkNoVessel = 0, brain = 0;
      float       lowest = 1e30f;
      for (std::size_t n = 0; n < voxels; ++n)
      {
        if (truth[n] == 0)
          continue;
        brain += 1;
        if (t2[n] < floor)
        {
          dark += 1;
          if (truth[n] != 7 && vessel[n] < 0.05f * P)
            darkNoVessel += 1;
        }
        if (truth[n] != 7 && vessel[n] < 0.05f * P && t2[n] < lowest)
          lowest = t2[n];
      }
      std::printf("T2 below 5%% of local WM (%.0f) within the brain: %g voxels, %g outside the vessels (lowest "
                  "there %.0f = %.3f x WM)\n",
                  floor,
                  dark,
                  darkNoVessel,
                  lowest,
                  lowest / localWhite[1].Get());
    }

    // Edema.
    std::printf("Edema (region 2): mean FLAIR %.2f x contralateral WM (>= 1.15); %.2f x local WM\n",
                edemaFlair.Get() / contraWhite[2].Get(),
                edemaLocal.Get());

    // Enhancement.
    {
      double brightBy[4][9] = {};
      double enhancing = 0, enhancingBright = 0, brightNear = 0, brightOutside = 0;
      for (std::size_t n = 0; n < voxels; ++n)
      {
        if (region[n] == 3)
        {
          enhancing += 1;
          enhancingBright += gad[n] >= 1.3f * whiteLevel[3][n];
        }
        if (truth[n] != 0 && gad[n] >= 1.3f * whiteLevel[3][n] && distance[n] <= 25.0f && truth[n] != 7 &&
            vessel[n] < 0.05f * P)
        {
          brightNear += 1;
          brightOutside += region[n] != 3;
          if (region[n] != 3)
            brightBy[region[n] < 4 ? region[n] : 0][truth[n] < 9 ? truth[n] : 0] += 1;
        }
      }
      std::printf("Enhancing (region 3): %.1f %% of its voxels >= 1.3 x local WM in T1Gad (>= 80 %%); T1Gad-bright "
                  "voxels within 25 mm of the tumour outside region 3 and the vessels: %.1f %% of %g (<= 10 %%)\n",
                  100.0 * enhancingBright / enhancing,
                  100.0 * brightOutside / brightNear,
                  brightNear);
      for (int r = 0; r < 3; ++r)
      {
        std::printf("  bright outside region 3, in region %d by enhanced truth label (voxels):", r);
        for (int l = 0; l < 9; ++l)
          std::printf(" %d:%g", l, brightBy[r][l]);
        std::printf("\n");
      }
    }

    // Noise, in white matter far from the tumour.
    {
      std::vector<float> residual[4];
      const char *       names[4] = { "T1", "T2", "FLAIR", "T1Gad" };
      for (int m = 0; m < 4; ++m)
        residual[m] = HighPass(*modalities[m]);
      std::vector<std::size_t> far;
      for (std::size_t n = 0; n < voxels; ++n)
      {
        // The whole neighbourhood of the residual in white matter, so that
        // no tissue edge enters it.
        if (distance[n] <= 40.0f || truth[n] != 1)
          continue;
        const std::size_t x = n % nx, y = (n / nx) % ny, z = n / (nx * ny);
        if (x < 1 || y < 1 || z < 1 || x + 1 >= nx || y + 1 >= ny || z + 1 >= nz)
          continue;
        bool pure = true;
        for (int dz = -1; dz <= 1 && pure; ++dz)
          for (int dy = -1; dy <= 1 && pure; ++dy)
            for (int dx = -1; dx <= 1 && pure; ++dx)
              pure = white[n + (dz * ny + dy) * nx + dx] > 0.95f * P;
        if (pure)
          far.push_back(n);
      }
      std::printf("Far white matter: %zu voxels\n", far.size());
      for (int m = 0; m < 4; ++m)
      {
        double s = 0, r = 0, rr = 0;
        for (std::size_t n : far)
        {
          s += (*modalities[m])[n];
          r += residual[m][n];
          rr += double(residual[m][n]) * residual[m][n];
        }
        const double c = double(far.size());
        const double sd = std::sqrt(rr / c - (r / c) * (r / c)) * std::sqrt(27.0 / 26.0);
        std::printf("  %-5s mean %.0f, residual sd %.1f, SNR %.1f (20..40)\n", names[m], s / c, sd, (s / c) / sd);
      }
      for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
        {
          double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
          for (std::size_t n : far)
          {
            const double x = residual[a][n], y = residual[b][n];
            sa += x;
            sb += y;
            saa += x * x;
            sbb += y * y;
            sab += x * y;
          }
          const double c = double(far.size());
          const double cov = sab / c - sa / c * sb / c;
          const double corr = cov / std::sqrt((saa / c - sa / c * sa / c) * (sbb / c - sb / c * sb / c));
          std::printf("  residual correlation %s-%s %.3f (< 0.3)\n", names[a], names[b], corr);
        }
      double zero = 0, background = 0;
      for (std::size_t n = 0; n < voxels; ++n)
        if (truth[n] == 0)
        {
          background += 1;
          zero += t1[n] == 0.0f;
        }
      std::printf("Background voxels exactly 0 in T1: %.1f %%\n", 100.0 * zero / background);
    }
  }
  catch (const std::exception & e)
  {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
