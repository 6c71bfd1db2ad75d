/*
 * Turns samples into B-spline coefficients, so that a spline built on them passes through the
 * samples. One routine filters many interleaved lines in place along one axis: gain, causal start
 * value, forward pass, then backward pass, each step relying on the one before. The image function
 * copies the floats to doubles and applies that routine along x, y and z, changing only stride and
 * lanes.
 */
#include "warp/BSplinePrefilter.h"

#include "common/ParallelFor.h"

#include <cmath>

namespace vexa
{

namespace
{

// Tolerance of ITK's B-spline prefilter; it fixes the horizon of the causal
// initialisation.
constexpr double kPrefilterTolerance = 1e-10;

} // namespace

void
PrefilterBSplineLines(double * base, long length, long stride, long lanes, double z)
{
  // A single sample is its own coefficient under mirror boundaries, and the backward start below
  // needs a second-last element.
  if (length == 1)
  {
    return;
  }
  // For the cubic pole, about -0.268, this is 1.268 x 4.732 = 6.
  const double gain = 1.0 * (1.0 - z) * (1.0 - 1.0 / z);
  for (long n = 0; n < length; ++n)
  {
    double * s = base + n * stride;
    for (long j = 0; j < lanes; ++j)
    {
      s[j] *= gain;
    }
  }

  double *   first = base;
  double *   last = base + (length - 1) * stride;
  // Number of terms after which |z|^n drops below the tolerance: for the cubic pole 23.03 / 1.317
  // = 17.5, so 18. Lines of 19 or more samples take the truncated sum, shorter ones the exact
  // mirror sum.
  const auto horizon = static_cast<unsigned long>(std::ceil(std::log(kPrefilterTolerance) / std::log(std::fabs(z))));
  if (horizon < static_cast<unsigned long>(length))
  {
    double zn = z;
    for (unsigned long n = 1; n < horizon; ++n)
    {
      const double * s = base + static_cast<long>(n) * stride;
      for (long j = 0; j < lanes; ++j)
      {
        first[j] += zn * s[j];
      }
      zn *= z;
    }
  }
  else
  {
    // The mirrored line repeats every 2L-2 samples, so sample n counts with z^n + z^(2L-2-n),
    // while the last one occurs once per period. With L = 4 the last weighs z^3, then z2n becomes
    // z^5, giving z + z^5 and z^2 + z^4.
    double       zn = z;
    const double iz = 1.0 / z;
    double       z2n = std::pow(z, static_cast<double>(length - 1L));
    for (long j = 0; j < lanes; ++j)
    {
      first[j] = first[j] + z2n * last[j];
    }
    z2n *= z2n * iz;
    for (long n = 1; n <= length - 2; ++n)
    {
      const double * s = base + n * stride;
      const double   factor = zn + z2n;
      for (long j = 0; j < lanes; ++j)
      {
        first[j] += factor * s[j];
      }
      zn *= z;
      z2n *= iz;
    }
    for (long j = 0; j < lanes; ++j)
    {
      // zn has reached z^(L-1), so this divides by 1 - z^(2L-2) and thereby sums all the periods.
      first[j] = first[j] / (1.0 - zn * zn);
    }
  }

  for (long n = 1; n < length; ++n)
  {
    double *       s = base + n * stride;
    const double * previous = s - stride;
    for (long j = 0; j < lanes; ++j)
    {
      s[j] += z * previous[j];
    }
  }

  // The backward start needs the forward results of the last two elements, so it cannot move ahead
  // of the forward pass.
  const double * beforeLast = last - stride;
  const double   factor = z / (z * z - 1.0);
  for (long j = 0; j < lanes; ++j)
  {
    last[j] = factor * (z * beforeLast[j] + last[j]);
  }
  for (long n = length - 2; n >= 0; --n)
  {
    double *       s = base + n * stride;
    const double * next = s + stride;
    for (long j = 0; j < lanes; ++j)
    {
      s[j] = z * (next[j] - s[j]);
    }
  }
}

CoefficientImageType::Pointer
CubicBSplineCoefficients(const FloatImageType * image, unsigned int threads)
{
  const FloatImageType::RegionType & region = image->GetBufferedRegion();
  CoefficientImageType::Pointer      coefficients = CoefficientImageType::New();
  coefficients->CopyInformation(image);
  coefficients->SetRegions(region);
  coefficients->Allocate();
  const long    nx = static_cast<long>(region.GetSize(0));
  const long    ny = static_cast<long>(region.GetSize(1));
  const long    nz = static_cast<long>(region.GetSize(2));
  // The pole of the cubic B-spline, about -0.268.
  const double  pole = std::sqrt(3.0) - 2.0;
  const long    slice = nx * ny;
  double *      c = coefficients->GetBufferPointer();
  const float * u = image->GetBufferPointer();
  // The x and y passes of a slice need only that slice, so they run slice by
  // slice while it is in cache; then the z pass, whole rows as the lanes.
  ParallelFor(threads,
              0,
              static_cast<std::size_t>(nz),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (long k = static_cast<long>(begin); k < static_cast<long>(end); ++k)
                {
                  double * plane = c + k * slice;
                  for (long i = 0; i < slice; ++i)
                  {
                    plane[i] = static_cast<double>(u[k * slice + i]);
                  }
                  for (long j = 0; j < ny; ++j)
                  {
                    PrefilterBSplineLines(plane + j * nx, nx, 1, 1, pole);
                  }
                  PrefilterBSplineLines(plane, ny, nx, nx, pole);
                }
              });
  // Each z line crosses all slices, so this pass must follow the whole first one. A task owns one
  // row j in every slice, and the tasks write disjoint elements.
  ParallelFor(threads,
              0,
              static_cast<std::size_t>(ny),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (long j = static_cast<long>(begin); j < static_cast<long>(end); ++j)
                {
                  PrefilterBSplineLines(c + j * nx, nz, slice, nx, pole);
                }
              });
  return coefficients;
}

} // namespace vexa
