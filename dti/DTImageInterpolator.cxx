#include "dti/DTImageInterpolator.h"

#include "common/Exception.h"

#include <cmath>

namespace vexa
{

namespace
{

bool
IsIdentity(const TensorImageType::DirectionType & direction)
{
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      if (direction[i][j] != (i == j ? 1.0 : 0.0))
      {
        return false;
      }
    }
  }
  return true;
}

DiffusionTensor
ZeroTensor()
{
  DiffusionTensor t;
  for (unsigned int e = 0; e < 6; ++e)
  {
    t.SetElement(e, 0.0f);
  }
  return t;
}

} // namespace

DiffusionTensor
DTImageInterpolator::Evaluate(const double point[3]) const
{
  if (m_Image == nullptr)
  {
    vexaExceptionMacro("No input image defined");
  }
  const TensorImageType *              image = m_Image;
  const TensorImageType::RegionType &  region = image->GetBufferedRegion();
  const TensorImageType::PointType &   origin = image->GetOrigin();
  const TensorImageType::SpacingType & spacing = image->GetSpacing();
  const PointType                      p(point);
  const auto                           cindex = image->TransformPhysicalPointToContinuousIndex<double>(p);

  // Corner positions run along the grid axes, o + i·s. On a rotated grid the
  // point is first expressed in that frame, o + D⁻¹(p − o); on the usual
  // axis-aligned grid it is used as it is.
  double                                 local[3] = { point[0], point[1], point[2] };
  const TensorImageType::DirectionType & direction = image->GetDirection();
  if (!IsIdentity(direction))
  {
    const TensorImageType::DirectionType & inverse = image->GetInverseDirection();
    for (unsigned int a = 0; a < 3; ++a)
    {
      double sum = 0.0;
      for (unsigned int j = 0; j < 3; ++j)
      {
        sum += inverse[a][j] * (point[j] - origin[j]);
      }
      local[a] = origin[a] + sum;
    }
  }

  long  lower[3];
  float toLower[3]; // p − X0, the weight of the upper corner
  float toUpper[3]; // X1 − p, the weight of the lower corner
  for (unsigned int a = 0; a < 3; ++a)
  {
    const double start = static_cast<double>(region.GetIndex(a));
    const double end = start + static_cast<double>(region.GetSize(a));
    // No corner on this axis lies inside: the result is zero. The negated test
    // also catches NaN.
    if (!(cindex[a] >= start - 1.0 && cindex[a] < end))
    {
      return ZeroTensor();
    }
    // The floor rather than truncation toward zero: below index 0 truncation
    // would pick the wrong cell and extrapolate with a negative weight.
    lower[a] = static_cast<long>(std::floor(cindex[a]));
    const double x0 = origin[a] + static_cast<double>(lower[a]) * spacing[a];
    const double x1 = origin[a] + static_cast<double>(lower[a] + 1) * spacing[a];
    toLower[a] = static_cast<float>(local[a] - x0);
    toUpper[a] = static_cast<float>(x1 - local[a]);
  }
  const double voxelVolume = spacing[0] * spacing[1] * spacing[2];

  // D(p) = Σ_c w_c·D_c over the corners c inside the volume, with
  // w_c = Π_a (distance to the opposite corner along a) / (s_x·s_y·s_z),
  // visited x slowest, z fastest.
  const DiffusionTensor * buffer = image->GetBufferPointer();
  const long              nx = static_cast<long>(region.GetSize(0));
  const long              ny = static_cast<long>(region.GetSize(1));
  const long              nz = static_cast<long>(region.GetSize(2));
  float                   sum[6] = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
  for (unsigned int ci = 0; ci < 2; ++ci)
  {
    const long i = lower[0] + ci - region.GetIndex(0);
    for (unsigned int cj = 0; cj < 2; ++cj)
    {
      const long j = lower[1] + cj - region.GetIndex(1);
      for (unsigned int ck = 0; ck < 2; ++ck)
      {
        const long k = lower[2] + ck - region.GetIndex(2);
        if (i < 0 || i >= nx || j < 0 || j >= ny || k < 0 || k >= nz)
        {
          continue;
        }
        const float             wx = ci ? toLower[0] : toUpper[0];
        const float             wy = cj ? toLower[1] : toUpper[1];
        const float             wz = ck ? toLower[2] : toUpper[2];
        const float             w = static_cast<float>(static_cast<double>(wx * wy * wz) / voxelVolume);
        const DiffusionTensor & corner = buffer[(k * ny + j) * nx + i];
        for (unsigned int e = 0; e < 6; ++e)
        {
          sum[e] += w * corner.GetElement(e);
        }
      }
    }
  }
  DiffusionTensor result;
  for (unsigned int e = 0; e < 6; ++e)
  {
    result.SetElement(e, sum[e]);
  }
  return result;
}

} // namespace vexa
