#include "common/ImageSmoothing.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelFor.h"

#include <itkDiscreteGaussianImageFilter.h>
#include <itkGaussianOperator.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <vector>

namespace vexa
{

namespace
{

// The filter's defaults, which every caller keeps.
constexpr double       MaximumError = 0.01;
constexpr unsigned int MaximumKernelWidth = 32;

template<typename TInput>
FloatImageType::Pointer
SmoothWithItk(const TInput * image, double variance)
{
  using SmoothType = itk::DiscreteGaussianImageFilter<TInput, FloatImageType>;
  auto smooth = SmoothType::New();
  smooth->SetInput(image);
  smooth->SetVariance(variance);
  smooth->Update();
  FloatImageType::Pointer result = smooth->GetOutput();
  result->DisconnectPipeline();
  return result;
}

// The kernel along one axis, with the variance in pixels the filter derives
// from the spacing. Built by the filter's own operator class, so that the
// coefficients are the same doubles.
std::vector<double>
AxisKernel(double variance, double spacing, unsigned int axis)
{
  if (spacing == 0.0)
  {
    itkGenericExceptionMacro(<< "Pixel spacing cannot be zero");
  }
  itk::GaussianOperator<double, 3> kernel;
  kernel.SetDirection(axis);
  const double squared = spacing * spacing;
  kernel.SetVariance(variance / squared);
  kernel.SetMaximumKernelWidth(MaximumKernelWidth);
  kernel.SetMaximumError(MaximumError);
  kernel.CreateDirectional();
  return std::vector<double>(kernel.Begin(), kernel.End());
}

// Two sums at once; each lane's arithmetic is the scalar one, so the bits do
// not change.
typedef double Pair __attribute__((vector_size(16)));

// One output line of a pass: sum of kernel[k] * rows[k][x] in kernel order,
// from a zero double sum, rounded to float, as the filter's inner product
// does. `rows[k]` is the clamped input row under kernel tap k, so the same
// code serves every axis. Eight sums at a time stay in registers over all
// the taps.
template<typename TValue>
void
KernelRows(const std::vector<double> & kernel, const TValue * const * rows, std::size_t length, float * out)
{
  const std::size_t taps = kernel.size();
  std::size_t       x = 0;
  for (; x + 8 <= length; x += 8)
  {
    Pair s0 = { 0.0, 0.0 }, s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t k = 0; k < taps; ++k)
    {
      const Pair     c = { kernel[k], kernel[k] };
      const TValue * r = rows[k] + x;
      s0 += c * Pair{ static_cast<double>(r[0]), static_cast<double>(r[1]) };
      s1 += c * Pair{ static_cast<double>(r[2]), static_cast<double>(r[3]) };
      s2 += c * Pair{ static_cast<double>(r[4]), static_cast<double>(r[5]) };
      s3 += c * Pair{ static_cast<double>(r[6]), static_cast<double>(r[7]) };
    }
    const Pair sums[4] = { s0, s1, s2, s3 };
    for (unsigned int j = 0; j < 8; ++j)
    {
      out[x + j] = static_cast<float>(sums[j / 2][j % 2]);
    }
  }
  for (; x < length; ++x)
  {
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k)
    {
      sum += kernel[k] * static_cast<double>(rows[k][x]);
    }
    out[x] = static_cast<float>(sum);
  }
}

inline std::ptrdiff_t
Clamp(std::ptrdiff_t i, std::ptrdiff_t n)
{
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// The filter's three passes (z on the input type, then y, then x, each
// rounding to float) with its zero-flux borders: an index past an edge reads
// the edge voxel. Each output slice depends only on the input, so the slices
// run in parallel through the three passes without whole-volume
// intermediates.
template<typename TInput>
FloatImageType::Pointer
SmoothSeparable(const TInput * image, double variance)
{
  using InputValue = typename TInput::PixelType;
  const auto &              size = image->GetLargestPossibleRegion().GetSize();
  const auto &              spacing = image->GetSpacing();
  const std::vector<double> kx = AxisKernel(variance, spacing[0], 0);
  const std::vector<double> ky = AxisKernel(variance, spacing[1], 1);
  const std::vector<double> kz = AxisKernel(variance, spacing[2], 2);
  const std::ptrdiff_t      nx = static_cast<std::ptrdiff_t>(size[0]);
  const std::ptrdiff_t      ny = static_cast<std::ptrdiff_t>(size[1]);
  const std::ptrdiff_t      nz = static_cast<std::ptrdiff_t>(size[2]);
  const std::ptrdiff_t      rx = static_cast<std::ptrdiff_t>(kx.size() / 2);
  const std::ptrdiff_t      ry = static_cast<std::ptrdiff_t>(ky.size() / 2);
  const std::ptrdiff_t      rz = static_cast<std::ptrdiff_t>(kz.size() / 2);
  const std::size_t         slice = static_cast<std::size_t>(nx * ny);
  FloatImageType::Pointer   result = NewImageOnGrid<FloatImageType>(image);
  const InputValue * const  in = image->GetBufferPointer();
  float * const             out = result->GetBufferPointer();
  const unsigned int        threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  ParallelFor(threads,
              0,
              static_cast<std::size_t>(nz),
              [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
              {
                std::vector<float>              alongZ(slice);
                std::vector<float>              alongY(slice);
                std::vector<float>              padded(static_cast<std::size_t>(nx + 2 * rx));
                std::vector<const InputValue *> inputRows(kz.size());
                std::vector<const float *>      floatRows(std::max(ky.size(), kx.size()));
                for (std::size_t zu = zBegin; zu < zEnd; ++zu)
                {
                  const std::ptrdiff_t z = static_cast<std::ptrdiff_t>(zu);
                  for (std::ptrdiff_t y = 0; y < ny; ++y)
                  {
                    for (std::size_t k = 0; k < kz.size(); ++k)
                    {
                      const std::ptrdiff_t zz = Clamp(z + static_cast<std::ptrdiff_t>(k) - rz, nz);
                      inputRows[k] = in + (zz * ny + y) * nx;
                    }
                    KernelRows(kz, inputRows.data(), static_cast<std::size_t>(nx), &alongZ[y * nx]);
                  }
                  for (std::ptrdiff_t y = 0; y < ny; ++y)
                  {
                    for (std::size_t k = 0; k < ky.size(); ++k)
                    {
                      const std::ptrdiff_t yy = Clamp(y + static_cast<std::ptrdiff_t>(k) - ry, ny);
                      floatRows[k] = &alongZ[yy * nx];
                    }
                    KernelRows(ky, floatRows.data(), static_cast<std::size_t>(nx), &alongY[y * nx]);
                  }
                  for (std::ptrdiff_t y = 0; y < ny; ++y)
                  {
                    const float * row = &alongY[y * nx];
                    for (std::ptrdiff_t x = -rx; x < nx + rx; ++x)
                    {
                      padded[x + rx] = row[Clamp(x, nx)];
                    }
                    for (std::size_t k = 0; k < kx.size(); ++k)
                    {
                      floatRows[k] = &padded[k];
                    }
                    KernelRows(kx, floatRows.data(), static_cast<std::size_t>(nx), out + (z * ny + y) * nx);
                  }
                }
              });
  return result;
}

template<typename TInput>
FloatImageType::Pointer
Smooth(const TInput * image, double variance)
{
  // A buffer short of the whole grid is left to the filter's own region
  // handling; the run's volumes are always whole.
  if (image->GetBufferedRegion() != image->GetLargestPossibleRegion() ||
      image->GetLargestPossibleRegion().GetNumberOfPixels() == 0)
  {
    return SmoothWithItk(image, variance);
  }
  return SmoothSeparable(image, variance);
}

} // namespace

FloatImageType::Pointer
SmoothImage(const FloatImageType * image, double variance)
{
  return Smooth(image, variance);
}

FloatImageType::Pointer
SmoothImage(const LabelImageType * image, double variance)
{
  return Smooth(image, variance);
}

} // namespace vexa
