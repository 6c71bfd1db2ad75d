#include "tools/import/AtlasAligner.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"

#include <itkBinShrinkImageFilter.h>
#include <itkDiffeomorphicDemonsRegistrationFilter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiResolutionPDEDeformableRegistration.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkRegionOfInterestImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>
#include <itkWarpImageFilter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vexa
{

namespace
{

using FieldType = itk::Image<itk::Vector<float, 3>, 3>;

// Room (mm) around the white matter and the atlas for the displacement.
constexpr double kMargin = 8.0;
// The registration grid (mm), and the Gaussian (mm) that keeps its block
// means from aliasing the thin tracts.
constexpr double kGridSpacing = 2.0;
constexpr double kGridSigma = 1.0;
// Demons iterations at twice the grid spacing, then at the grid spacing.
constexpr unsigned int kIterations[2] = { 40, 10 };
// Gaussians (in grid voxels) of the displacement and of each update: the
// field bends over about 3 mm, smooth enough for the atlas to keep its
// shapes, fine enough to follow a ventricle's wall.
constexpr double kFieldSigma = 1.5;
constexpr double kUpdateSigma = 1.0;
// The largest step of an update, in grid voxels.
constexpr double kStepLength = 0.5;
// The shift searched first (mm, along each physical axis), and the step of
// the finest search.
constexpr double kShiftRange = 6.0;
constexpr double kShiftStep = 0.5;

// The image on the registration grid: each voxel the mean of a block of the
// subject's, after a Gaussian.
FloatImageType::Pointer
Coarse(const FloatImageType * image, double spacing, double sigma, unsigned int threads)
{
  auto smooth = itk::SmoothingRecursiveGaussianImageFilter<FloatImageType, FloatImageType>::New();
  smooth->SetInput(image);
  smooth->SetSigma(sigma);
  smooth->SetNumberOfWorkUnits(threads);
  auto shrink = itk::BinShrinkImageFilter<FloatImageType, FloatImageType>::New();
  itk::BinShrinkImageFilter<FloatImageType, FloatImageType>::ShrinkFactorsType factors;
  for (unsigned int a = 0; a < 3; ++a)
  {
    factors[a] = std::max(1u, static_cast<unsigned int>(std::lround(spacing / image->GetSpacing()[a])));
  }
  shrink->SetInput(smooth->GetOutput());
  shrink->SetShrinkFactors(factors);
  shrink->SetNumberOfWorkUnits(threads);
  shrink->Update();
  FloatImageType::Pointer out = shrink->GetOutput();
  out->DisconnectPipeline();
  return out;
}

// The physical shift s within kShiftRange that sinks the atlas deepest into
// the white matter, the largest sum over the atlas's voxels y of a(y) f(y + s),
// searched on a lattice refined from 2 mm to kShiftStep around the best. A
// rigid shift cannot buy the sum by shrinking the atlas. Ties go to the
// first shift in the lattice's order, so the choice does not depend on the
// threads.
std::array<double, 3>
BestShift(const FloatImageType * atlas, const FloatImageType * white, unsigned int threads)
{
  struct Sample
  {
    double x[3];
    double weight;
  };
  std::vector<Sample> samples;
  {
    const auto &              size = atlas->GetLargestPossibleRegion().GetSize();
    FloatImageType::IndexType index;
    FloatImageType::PointType point;
    std::size_t               n = 0;
    for (index[2] = 0; index[2] < long(size[2]); ++index[2])
      for (index[1] = 0; index[1] < long(size[1]); ++index[1])
        for (index[0] = 0; index[0] < long(size[0]); ++index[0], ++n)
        {
          const float a = atlas->GetBufferPointer()[n];
          if (a > 0.01f)
          {
            atlas->TransformIndexToPhysicalPoint(index, point);
            samples.push_back({ { point[0], point[1], point[2] }, a });
          }
        }
  }
  auto interpolator = itk::LinearInterpolateImageFunction<FloatImageType, double>::New();
  interpolator->SetInputImage(white);
  auto score = [&](const std::array<double, 3> & shift)
  {
    double                    sum = 0.0;
    FloatImageType::PointType p;
    for (const Sample & s : samples)
    {
      for (int a = 0; a < 3; ++a)
      {
        p[a] = s.x[a] + shift[a];
      }
      if (interpolator->IsInsideBuffer(p))
      {
        sum += s.weight * interpolator->Evaluate(p);
      }
    }
    return sum;
  };
  std::array<double, 3> best = { 0.0, 0.0, 0.0 };
  double                bestScore = score(best);
  for (double step = 2.0, reach = kShiftRange; step >= kShiftStep; reach = step, step *= 0.5)
  {
    const int                          steps = static_cast<int>(std::lround(reach / step));
    std::vector<std::array<double, 3>> candidates;
    for (int k = -steps; k <= steps; ++k)
      for (int j = -steps; j <= steps; ++j)
        for (int i = -steps; i <= steps; ++i)
        {
          candidates.push_back({ best[0] + i * step, best[1] + j * step, best[2] + k * step });
        }
    std::vector<double> scores(candidates.size());
    ParallelFor(threads,
                0,
                candidates.size(),
                [&](std::size_t first, std::size_t last, unsigned int)
                {
                  for (std::size_t c = first; c < last; ++c)
                  {
                    scores[c] = score(candidates[c]);
                  }
                });
    for (std::size_t c = 0; c < candidates.size(); ++c)
    {
      bool within = true;
      for (int a = 0; a < 3; ++a)
      {
        within = within && std::abs(candidates[c][a]) <= kShiftRange + 1e-9;
      }
      if (within && scores[c] > bestScore)
      {
        bestScore = scores[c];
        best = candidates[c];
      }
    }
  }
  return best;
}

} // namespace

FloatImageType::Pointer
AtlasAligner::Align(const FloatImageType * labels, const FloatImageType * white)
{
  const unsigned int      threads = std::max(1u, m_Threads);
  const std::size_t       voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  const float *           l = labels->GetBufferPointer();
  FloatImageType::Pointer tracts = NewImageOnGrid<FloatImageType>(labels);
  {
    float * t = tracts->GetBufferPointer();
    for (std::size_t n = 0; n < voxels; ++n)
    {
      t[n] = l[n] > 0.5f ? 1.0f : 0.0f;
    }
  }
  // Only the box of the white matter and the atlas, with a margin for the
  // displacement, is registered.
  const FloatImageType::RegionType box = [&]
  {
    const auto &  size = labels->GetLargestPossibleRegion().GetSize();
    long          low[3] = { long(size[0]), long(size[1]), long(size[2]) };
    long          high[3] = { -1, -1, -1 };
    const float * t = tracts->GetBufferPointer();
    const float * w = white->GetBufferPointer();
    std::size_t   n = 0;
    for (long k = 0; k < long(size[2]); ++k)
      for (long j = 0; j < long(size[1]); ++j)
        for (long i = 0; i < long(size[0]); ++i, ++n)
        {
          if (t[n] > 0.0f || w[n] > 0.0f)
          {
            const long index[3] = { i, j, k };
            for (int a = 0; a < 3; ++a)
            {
              low[a] = std::min(low[a], index[a]);
              high[a] = std::max(high[a], index[a]);
            }
          }
        }
    FloatImageType::RegionType region;
    if (high[0] < 0)
    {
      return region;
    }
    for (int a = 0; a < 3; ++a)
    {
      const long margin = static_cast<long>(std::ceil((kMargin + kShiftRange) / labels->GetSpacing()[a]));
      low[a] = std::max(0L, low[a] - margin);
      high[a] = std::min(long(size[a]) - 1, high[a] + margin);
      region.SetIndex(a, low[a]);
      region.SetSize(a, high[a] >= low[a] ? high[a] - low[a] + 1 : 0);
    }
    return region;
  }();
  // Neither atlas nor white matter: nothing to bend.
  if (box.GetNumberOfPixels() == 0)
  {
    FloatImageType::Pointer copy = NewImageOnGrid<FloatImageType>(labels);
    std::copy(l, l + voxels, copy->GetBufferPointer());
    return copy;
  }
  auto crop = [&](const FloatImageType * image)
  {
    auto roi = itk::RegionOfInterestImageFilter<FloatImageType, FloatImageType>::New();
    roi->SetInput(image);
    roi->SetRegionOfInterest(box);
    roi->Update();
    FloatImageType::Pointer out = roi->GetOutput();
    out->DisconnectPipeline();
    return out;
  };
  FloatImageType::Pointer fixed = Coarse(crop(white), kGridSpacing, kGridSigma, threads);
  FloatImageType::Pointer atlas = Coarse(crop(tracts), kGridSpacing, kGridSigma, threads);
  tracts = nullptr;
  m_Shift = BestShift(atlas, fixed, threads);
  const std::array<double, 3> & shift = m_Shift;

  // The atlas labels only the deep tracts, the subject's map all of the
  // white matter. Registered alone, the tracts' outline would be drawn out
  // into the untracted white matter around it; carried beside the subject's
  // own white matter, it feels only the push out of grey matter and fluid.
  FloatImageType::Pointer moving = NewImageOnGrid<FloatImageType>(fixed);
  {
    auto interpolator = itk::LinearInterpolateImageFunction<FloatImageType, double>::New();
    interpolator->SetInputImage(atlas);
    const auto &              size = fixed->GetLargestPossibleRegion().GetSize();
    FloatImageType::IndexType index;
    FloatImageType::PointType point;
    std::size_t               n = 0;
    const float *             f = fixed->GetBufferPointer();
    float *                   m = moving->GetBufferPointer();
    for (index[2] = 0; index[2] < long(size[2]); ++index[2])
      for (index[1] = 0; index[1] < long(size[1]); ++index[1])
        for (index[0] = 0; index[0] < long(size[0]); ++index[0], ++n)
        {
          fixed->TransformIndexToPhysicalPoint(index, point);
          for (int a = 0; a < 3; ++a)
          {
            point[a] -= shift[a];
          }
          const double a = interpolator->IsInsideBuffer(point) ? interpolator->Evaluate(point) : 0.0;
          m[n] = static_cast<float>(std::max(a, double(f[n])));
        }
  }
  atlas = nullptr;

  using DemonsType = itk::DiffeomorphicDemonsRegistrationFilter<FloatImageType, FloatImageType, FieldType>;
  auto demons = DemonsType::New();
  demons->SetStandardDeviations(kFieldSigma);
  demons->SetSmoothUpdateField(true);
  demons->SetUpdateFieldStandardDeviations(kUpdateSigma);
  demons->SetMaximumUpdateStepLength(kStepLength);
  demons->SetUseGradientType(DemonsType::GradientType::Symmetric);
  // A fixed number of iterations: a stop on the RMS change would depend on
  // a sum whose rounding varies with the threads.
  demons->SetMaximumRMSError(0.0);
  demons->SetNumberOfWorkUnits(threads);

  using MultiType = itk::MultiResolutionPDEDeformableRegistration<FloatImageType, FloatImageType, FieldType, float>;
  auto         multi = MultiType::New();
  unsigned int iterations[2] = { kIterations[0], kIterations[1] };
  multi->SetRegistrationFilter(demons);
  multi->SetNumberOfLevels(2);
  multi->SetNumberOfIterations(iterations);
  multi->SetFixedImage(fixed);
  multi->SetMovingImage(moving);
  multi->SetNumberOfWorkUnits(threads);
  multi->GetFixedImagePyramid()->SetNumberOfWorkUnits(threads);
  multi->GetMovingImagePyramid()->SetNumberOfWorkUnits(threads);
  multi->Update();
  // The labels at x come from x + d(x) - shift.
  FieldType::Pointer field = multi->GetOutput();
  {
    FieldType::PixelType * d = field->GetBufferPointer();
    const std::size_t      coarseVoxels = field->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t n = 0; n < coarseVoxels; ++n)
    {
      for (int a = 0; a < 3; ++a)
      {
        d[n][a] -= static_cast<float>(shift[a]);
      }
    }
  }

  using WarpType = itk::WarpImageFilter<FloatImageType, FloatImageType, FieldType>;
  auto warp = WarpType::New();
  warp->SetInput(labels);
  warp->SetDisplacementField(field);
  warp->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<FloatImageType, double>::New());
  warp->SetOutputParametersFromImage(labels);
  warp->SetEdgePaddingValue(0.0f);
  warp->SetNumberOfWorkUnits(threads);
  warp->Update();
  FloatImageType::Pointer aligned = warp->GetOutput();
  aligned->DisconnectPipeline();

  // The displacement at the atlas's voxels, from the coarse grid.
  double      sum = 0.0;
  std::size_t count = 0;
  m_LargestDisplacement = 0.0;
  {
    const auto &              size = labels->GetLargestPossibleRegion().GetSize();
    FloatImageType::IndexType index;
    FloatImageType::PointType point;
    FieldType::IndexType      coarse;
    std::size_t               n = 0;
    for (index[2] = 0; index[2] < long(size[2]); ++index[2])
      for (index[1] = 0; index[1] < long(size[1]); ++index[1])
        for (index[0] = 0; index[0] < long(size[0]); ++index[0], ++n)
        {
          if (l[n] > 0.5f)
          {
            labels->TransformIndexToPhysicalPoint(index, point);
            if (field->TransformPhysicalPointToIndex(point, coarse))
            {
              const double length = field->GetPixel(coarse).GetNorm();
              sum += length;
              ++count;
              m_LargestDisplacement = std::max(m_LargestDisplacement, length);
            }
          }
        }
  }
  m_MeanDisplacement = count > 0 ? sum / static_cast<double>(count) : 0.0;
  return aligned;
}

} // namespace vexa
