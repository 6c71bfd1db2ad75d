#include "phantom/SeedImageBuilder.h"

#include "common/ImageOnGrid.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>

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

LabelImageType::Pointer
SeedImageBuilder::Build(const LabelImageType * labels)
{
  if (labels == nullptr)
  {
    throw std::invalid_argument("no label image to build the seed on");
  }
  LabelImageType::Pointer seed = NewImageOnGrid<LabelImageType>(labels);

  m_Voxels = 0;
  m_BrainVoxels = 0;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> in(labels, labels->GetLargestPossibleRegion());
  itk::ImageRegionIterator<LabelImageType>               out(seed, seed->GetLargestPossibleRegion());
  LabelImageType::PointType                              p;
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    labels->TransformIndexToPhysicalPoint(in.GetIndex(), p);
    double r2 = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      const double u = (p[d] - m_Centre[d]) / m_Radii[d];
      r2 += u * u;
    }
    const bool inside = r2 <= 1.0;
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
