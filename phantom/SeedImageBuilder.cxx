#include "phantom/SeedImageBuilder.h"

#include "common/ImageOnGrid.h"
#include "phantom/ProceduralNoise.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vexa
{

void
SeedImageBuilder::SetCentre(double x, double y, double z)
{
  m_Centre[0] = x;
  m_Centre[1] = y;
  m_Centre[2] = z;
}

void
SeedImageBuilder::SetRadii(double rx, double ry, double rz)
{
  for (const double r : { rx, ry, rz })
  {
    if (!(r > 0.0) || !std::isfinite(r))
    {
      std::ostringstream message;
      message << "seed radius " << r << " mm is not a positive length";
      throw std::invalid_argument(message.str());
    }
  }
  m_Radii[0] = rx;
  m_Radii[1] = ry;
  m_Radii[2] = rz;
}

void
SeedImageBuilder::SetOrientation(double ax, double ay, double az)
{
  for (const double a : { ax, ay, az })
  {
    if (!std::isfinite(a))
    {
      std::ostringstream message;
      message << "seed orientation angle " << a << " is not a finite number of degrees";
      throw std::invalid_argument(message.str());
    }
  }
  m_Angles[0] = ax;
  m_Angles[1] = ay;
  m_Angles[2] = az;
}

void
SeedImageBuilder::SetIrregularity(double amplitude, unsigned int key)
{
  if (!(amplitude >= 0.0) || !std::isfinite(amplitude))
  {
    std::ostringstream message;
    message << "seed irregularity " << amplitude << " mm is not a length of 0 or more";
    throw std::invalid_argument(message.str());
  }
  m_Irregularity = amplitude;
  m_IrregularityKey = key;
}

namespace
{

// Smooth noise over the unit sphere in about [-1, 1]: two octaves of value
// noise evaluated on the direction, so nearby directions move the surface
// alike and the seed stays one blob.
double
DirectionNoise(const Vec3 & d, std::uint32_t key)
{
  const Vec3 shift{ 17.3, -4.1, 9.7 };
  return 0.7 * ProceduralNoise::Value(1.6 * d + shift, key) +
         0.3 * ProceduralNoise::Value(3.4 * d - shift, key ^ 0x9e3779b9u);
}

} // namespace

LabelImageType::Pointer
SeedImageBuilder::Build(const LabelImageType * labels)
{
  if (labels == nullptr)
  {
    throw std::invalid_argument("no label image to build the seed on");
  }
  LabelImageType::Pointer seed = NewImageOnGrid<LabelImageType>(labels, true);

  // Only the voxels of a box around the seed can lie inside it: the grid's
  // indices of the corners of a cube that holds every turn of the ellipsoid
  // and the noise, with a voxel to spare. Seeds on large grids, made by the
  // thousand for a cohort, then cost little.
  const double reach = std::max({ m_Radii[0], m_Radii[1], m_Radii[2] }) + m_Irregularity;
  double       low[3] = { 1e300, 1e300, 1e300 }, high[3] = { -1e300, -1e300, -1e300 };
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    LabelImageType::PointType q;
    for (unsigned int d = 0; d < 3; ++d)
    {
      q[d] = m_Centre[d] + ((corner >> d) & 1 ? reach : -reach);
    }
    const itk::ContinuousIndex<double, 3> c = labels->TransformPhysicalPointToContinuousIndex<double, double>(q);
    for (unsigned int d = 0; d < 3; ++d)
    {
      low[d] = std::min(low[d], c[d]);
      high[d] = std::max(high[d], c[d]);
    }
  }
  const LabelImageType::RegionType grid = labels->GetLargestPossibleRegion();
  LabelImageType::RegionType       box = grid;
  for (unsigned int d = 0; d < 3; ++d)
  {
    const double first = static_cast<double>(grid.GetIndex(d));
    const double last = first + static_cast<double>(grid.GetSize(d)) - 1.0;
    const double from = std::max(std::floor(low[d]) - 1.0, first);
    const double to = std::min(std::ceil(high[d]) + 1.0, last);
    box.SetIndex(d, static_cast<itk::IndexValueType>(from));
    box.SetSize(d, to >= from ? static_cast<itk::SizeValueType>(to - from + 1.0) : 0);
  }

  m_Voxels = 0;
  m_BrainVoxels = 0;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> in(labels, box);
  itk::ImageRegionIterator<LabelImageType>               out(seed, box);
  LabelImageType::PointType                              p;

  // Rows of the inverse rotation (R^T), taking a physical offset into the
  // ellipsoid's own axes.
  const double deg = std::acos(-1.0) / 180.0;
  const double cx = std::cos(m_Angles[0] * deg), sx = std::sin(m_Angles[0] * deg);
  const double cy = std::cos(m_Angles[1] * deg), sy = std::sin(m_Angles[1] * deg);
  const double cz = std::cos(m_Angles[2] * deg), sz = std::sin(m_Angles[2] * deg);
  const double rotation[3][3] = { { cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx },
                                  { sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx },
                                  { -sy, cy * sx, cy * cx } };
  // The plain axis-aligned test is kept apart so that seeds without the
  // newer options come out exactly as before.
  const bool plain = m_Angles[0] == 0.0 && m_Angles[1] == 0.0 && m_Angles[2] == 0.0 && m_Irregularity == 0.0;
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    labels->TransformIndexToPhysicalPoint(in.GetIndex(), p);
    bool inside = false;
    if (plain)
    {
      double r2 = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const double u = (p[d] - m_Centre[d]) / m_Radii[d];
        r2 += u * u;
      }
      inside = r2 <= 1.0;
    }
    else
    {
      const Vec3 offset{ p[0] - m_Centre[0], p[1] - m_Centre[1], p[2] - m_Centre[2] };
      double     r2 = 0.0;
      for (unsigned int a = 0; a < 3; ++a)
      {
        const double u =
          (rotation[0][a] * offset.x + rotation[1][a] * offset.y + rotation[2][a] * offset.z) / m_Radii[a];
        r2 += u * u;
      }
      const double s = Norm(offset);
      if (s == 0.0 || m_Irregularity == 0.0)
      {
        inside = r2 <= 1.0;
      }
      else
      {
        // The smooth surface lies at s / rho along this ray; the noise moves
        // it by up to the amplitude, so only the shell between needs it.
        const double surface = s / std::sqrt(r2);
        inside = s <= surface - m_Irregularity ||
                 (s <= surface + m_Irregularity &&
                  s <= surface + m_Irregularity * DirectionNoise((1.0 / s) * offset, m_IrregularityKey));
      }
    }
    out.Set(inside ? 1 : 0);
    m_Voxels += inside ? 1 : 0;
    m_BrainVoxels += inside && in.Get() != 0 ? 1 : 0;
  }

  std::ostringstream what;
  what << "the seed at (" << m_Centre[0] << ", " << m_Centre[1] << ", " << m_Centre[2] << ") mm with radii ("
       << m_Radii[0] << ", " << m_Radii[1] << ", " << m_Radii[2] << ") mm";
  if (m_Voxels == 0)
  {
    throw std::runtime_error(what.str() + " contains no voxel centre of the grid");
  }
  if (m_BrainVoxels == 0)
  {
    throw std::runtime_error(what.str() + " lies entirely outside the brain (no voxel with a non-zero label)");
  }
  return seed;
}

} // namespace vexa
