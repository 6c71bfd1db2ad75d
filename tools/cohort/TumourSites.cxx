/*
 * Finds the candidate centres once, in the constructor, and keeps them as offsets into the label
 * buffer. The labels are first split into outside and ventricles by connected pieces, then two
 * distance maps and the extent of the brain are made from these masks. White-matter voxels that
 * pass the distance, hemisphere and lobe tests are stored in buffer order. Centre later turns a
 * stored offset into a physical point through the same label image, which the object therefore
 * holds on to.
 */
#include "tools/cohort/TumourSites.h"

#include <itkConnectedComponentImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vexa
{

namespace
{

using FloatMap = itk::Image<float, 3>;

// Distance in millimetres from each voxel to the nearest voxel of the mask
// (0 inside it); infinite everywhere when the mask is empty.
std::vector<float>
DistanceTo(const LabelImageType * mask)
{
  const std::size_t n = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  // An empty mask has no boundary to measure from, so it is answered before the filter runs.
  // Infinity passes any finite minimum: a dataset without enclosed fluid is simply not limited by
  // the ventricle distance.
  if (std::none_of(mask->GetBufferPointer(), mask->GetBufferPointer() + n, [](unsigned char v) { return v != 0; }))
  {
    return std::vector<float>(n, std::numeric_limits<float>::infinity());
  }
  auto distance = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, FloatMap>::New();
  distance->SetInput(mask);
  distance->SetUseImageSpacing(true);
  distance->SetSquaredDistance(false);
  distance->SetInsideIsPositive(false);
  distance->SetBackgroundValue(0);
  distance->Update();
  const float *      d = distance->GetOutput()->GetBufferPointer();
  std::vector<float> out(d, d + n);
  for (float & v : out)
  {
    // The signed map is negative inside the mask; those voxels count as distance 0.
    v = std::max(v, 0.0f);
  }
  return out;
}

// The mask shares the grid's geometry and size, so one offset means the same voxel in both. Its
// buffer is not initialised, and callers must write all of it.
LabelImageType::Pointer
NewMask(const LabelImageType * grid)
{
  auto mask = LabelImageType::New();
  mask->CopyInformation(grid);
  mask->SetRegions(grid->GetLargestPossibleRegion());
  mask->Allocate();
  return mask;
}

} // namespace

TumourSites::TumourSites(const LabelImageType * labels, const Constraints & constraints, const std::string & dataset)
  : m_Labels(labels)
  , m_Spacing(labels->GetSpacing())
{
  const LabelImageType::RegionType region = labels->GetLargestPossibleRegion();
  const std::size_t                n = region.GetNumberOfPixels();
  const unsigned char *            label = labels->GetBufferPointer();

  // Fluid and outside together, split into connected pieces: a piece that
  // holds an outside voxel is outside, the rest are ventricles.
  LabelImageType::Pointer open = NewMask(labels);
  for (std::size_t i = 0; i < n; ++i)
  {
    open->GetBufferPointer()[i] = label[i] == 0 || label[i] == 3 ? 1 : 0;
  }
  using ComponentImage = itk::Image<unsigned int, 3>;
  auto components = itk::ConnectedComponentImageFilter<LabelImageType, ComponentImage>::New();
  components->SetInput(open);
  // Voxels join through faces only. Fluid that touches the outside merely at an edge or a corner
  // stays a separate piece and can still be a ventricle.
  components->SetFullyConnected(false);
  components->Update();
  const unsigned int *   piece = components->GetOutput()->GetBufferPointer();
  std::set<unsigned int> outsidePieces;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (label[i] == 0)
    {
      outsidePieces.insert(piece[i]);
    }
  }
  const LabelImageType::Pointer outside = NewMask(labels);
  const LabelImageType::Pointer ventricles = NewMask(labels);
  for (std::size_t i = 0; i < n; ++i)
  {
    // Piece 0 is the filter's background, here the tissue. If piece 1 holds a label 0 voxel and
    // piece 2 is all label 3, then piece 1 goes to outside and piece 2 to ventricles. An enclosed
    // pocket with label 0 in it also counts as outside.
    const bool out = piece[i] != 0 && outsidePieces.count(piece[i]) != 0;
    outside->GetBufferPointer()[i] = out ? 1 : 0;
    ventricles->GetBufferPointer()[i] = piece[i] != 0 && !out ? 1 : 0;
  }
  // Frees both volumes before the distance maps are allocated. The pointer piece refers to the
  // components' output and must not be read from here on.
  open = nullptr;
  components = nullptr;
  const std::vector<float> toSurface = DistanceTo(outside);
  const std::vector<float> toVentricles = DistanceTo(ventricles);

  // The brain's extent for the hemisphere and the lobes.
  double                    low[3] = { 1e300, 1e300, 1e300 }, high[3] = { -1e300, -1e300, -1e300 };
  LabelImageType::PointType p;
  for (std::size_t i = 0; i < n; ++i)
  {
    // The extent includes the ventricles but not the fluid around the brain, which would otherwise
    // shift the midline and the lobe limits.
    if (label[i] != 0 && !outside->GetBufferPointer()[i])
    {
      labels->TransformIndexToPhysicalPoint(labels->ComputeIndex(i), p);
      for (unsigned int d = 0; d < 3; ++d)
      {
        low[d] = std::min(low[d], p[d]);
        high[d] = std::max(high[d], p[d]);
      }
    }
  }
  auto inLobes = [&](const LabelImageType::PointType & q)
  {
    if (constraints.lobes.empty())
    {
      return true;
    }
    // The positions are fractions of the extent: with y from -80 to 120, y = 20 gives front = 0.5.
    // The floor of 1e-9 prevents a division by zero when the extent is flat.
    const double front = (q[1] - low[1]) / std::max(high[1] - low[1], 1e-9); // 0 anterior, 1 posterior
    const double up = (q[2] - low[2]) / std::max(high[2] - low[2], 1e-9);    // 0 inferior, 1 superior
    for (const std::string & lobe : constraints.lobes)
    {
      // The boxes overlap: in the lower half, front from 0.25 up to 0.40 is both frontal and
      // temporal. A lobe name other than these four matches no voxel.
      if ((lobe == "frontal" && front < 0.40) || (lobe == "occipital" && front >= 0.75) ||
          (lobe == "parietal" && front >= 0.40 && front < 0.75 && up >= 0.5) ||
          (lobe == "temporal" && front >= 0.25 && front < 0.75 && up < 0.5))
      {
        return true;
      }
    }
    return false;
  };
  const double midline = 0.5 * (low[0] + high[0]);
  for (std::size_t i = 0; i < n; ++i)
  {
    // A voxel exactly at a minimum distance still qualifies.
    if (label[i] != 1 || toSurface[i] < constraints.minSurfaceDistance ||
        toVentricles[i] < constraints.minVentricleDistance)
    {
      continue;
    }
    labels->TransformIndexToPhysicalPoint(labels->ComputeIndex(i), p);
    // A voxel on the midline belongs to the right, so the two halves share no voxel. Other
    // hemisphere values set no limit.
    if ((constraints.hemisphere == "left" && p[0] <= midline) ||
        (constraints.hemisphere == "right" && p[0] > midline) || !inLobes(p))
    {
      continue;
    }
    m_Sites.push_back(i);
  }
  // Throwing here means that a constructed object has at least one site, so index 0 is valid.
  if (m_Sites.empty())
  {
    std::ostringstream message;
    message << dataset << ": no white-matter voxel lies at least " << constraints.minVentricleDistance
            << " mm from the ventricles and " << constraints.minSurfaceDistance << " mm from the brain surface";
    if (constraints.hemisphere != "any")
    {
      message << " in the " << constraints.hemisphere << " hemisphere";
    }
    for (std::size_t l = 0; l < constraints.lobes.size(); ++l)
    {
      message << (l == 0 ? " in the " : " or ") << constraints.lobes[l]
              << (l + 1 == constraints.lobes.size() ? " lobe" : "");
    }
    message << ": the tumour constraints cannot be met";
    throw std::runtime_error(message.str());
  }
}

LabelImageType::PointType
TumourSites::Centre(std::size_t n) const
{
  LabelImageType::PointType p;
  // at() throws std::out_of_range when n is not below Size().
  m_Labels->TransformIndexToPhysicalPoint(m_Labels->ComputeIndex(m_Sites.at(n)), p);
  return p;
}

} // namespace vexa
