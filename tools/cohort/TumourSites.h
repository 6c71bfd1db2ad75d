#ifndef vexa_TumourSites_h
#define vexa_TumourSites_h

#include "common/ImageTypes.h"

#include <string>
#include <vector>

namespace vexa
{

// The voxels of a dataset where a tumour may be centred: white matter at
// least a distance from the ventricles and from the brain surface, in an
// optional hemisphere and lobes. The ventricles are the fluid (label 3) that
// does not reach outside the head; the fluid that does (the sulci and the
// layer around the brain) counts as outside, so the surface is that of the
// tissue. Left is +x (the images' LPS axes), anterior -y, superior +z; the
// lobes are boxes of the brain's extent, coarse but the same for every
// dataset.
class TumourSites
{
public:
  struct Constraints
  {
    double                   minVentricleDistance = 0.0;
    double                   minSurfaceDistance = 0.0;
    std::string              hemisphere = "any";
    std::vector<std::string> lobes;
  };

  // Raises std::runtime_error naming the dataset when no voxel qualifies.
  TumourSites(const LabelImageType * labels, const Constraints & constraints, const std::string & dataset);

  std::size_t
  Size() const
  {
    return m_Sites.size();
  }
  // Physical centre of the n-th qualifying voxel.
  LabelImageType::PointType
  Centre(std::size_t n) const;
  const LabelImageType::SpacingType &
  GetSpacing() const
  {
    return m_Spacing;
  }

private:
  LabelImageType::ConstPointer m_Labels;
  LabelImageType::SpacingType  m_Spacing;
  std::vector<std::size_t>     m_Sites; // buffer offsets, ascending
};

} // namespace vexa

#endif
