/*
 * Decides whether two volumes can be walked voxel by voxel in step, and words the reason when they
 * cannot. GridMismatch combines the other functions: it reports a null image first, then tests the
 * buffer and the grids, and describes both grids in its message.
 */
#include "common/GridCheck.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace vexa
{

bool
SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b, double tolerance)
{
  if (a == nullptr || b == nullptr)
  {
    return false;
  }
  // This comparison is exact and includes the start index, so regions of equal size that start at
  // different indices do not match.
  if (a->GetLargestPossibleRegion() != b->GetLargestPossibleRegion())
  {
    return false;
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    // Spacing is compared relative to its size, positions in millimetres.
    const double spacing = std::abs(a->GetSpacing()[i]);
    // The factor never falls below 1: at tolerance 1e-4, a spacing of 0.5 may differ by 1e-4 and a
    // spacing of 5 by 5e-4.
    if (std::abs(a->GetSpacing()[i] - b->GetSpacing()[i]) > tolerance * std::max(1.0, spacing))
    {
      return false;
    }
    // The allowance follows a's voxel size, not the magnitude of the origin.
    if (std::abs(a->GetOrigin()[i] - b->GetOrigin()[i]) > tolerance * std::max(1.0, spacing))
    {
      return false;
    }
    for (unsigned int j = 0; j < 3; ++j)
    {
      if (std::abs(a->GetDirection()(i, j) - b->GetDirection()(i, j)) > tolerance)
      {
        return false;
      }
    }
  }
  return true;
}

bool
HoldsPixelData(const itk::ImageBase<3> * image)
{
  return image->GetBufferedRegion() == image->GetLargestPossibleRegion();
}

std::string
DescribeGrid(const itk::ImageBase<3> * image)
{
  if (image == nullptr)
  {
    return "no image";
  }
  std::ostringstream s;
  const auto &       region = image->GetLargestPossibleRegion();
  s << region.GetSize()[0] << "x" << region.GetSize()[1] << "x" << region.GetSize()[2] << " voxels";
  if (region.GetIndex()[0] != 0 || region.GetIndex()[1] != 0 || region.GetIndex()[2] != 0)
  {
    s << " from index (" << region.GetIndex()[0] << ", " << region.GetIndex()[1] << ", " << region.GetIndex()[2] << ")";
  }
  s << ", spacing (" << image->GetSpacing()[0] << ", " << image->GetSpacing()[1] << ", " << image->GetSpacing()[2]
    << "), origin (" << image->GetOrigin()[0] << ", " << image->GetOrigin()[1] << ", " << image->GetOrigin()[2]
    << "), direction (";
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      s << image->GetDirection()(i, j) << (j < 2 ? " " : "");
    }
    s << (i < 2 ? "; " : ")");
  }
  return s.str();
}

std::string
GridMismatch(const std::string &       what,
             const itk::ImageBase<3> * image,
             const std::string &       referenceName,
             const itk::ImageBase<3> * reference)
{
  if (image == nullptr)
  {
    return what + " is missing";
  }
  // HoldsPixelData dereferences image, so the null test must come first. A null reference is
  // reported as a mismatch: SameGrid returns false and DescribeGrid gives "no image".
  if (!HoldsPixelData(image) || !SameGrid(reference, image))
  {
    return what + " (" + DescribeGrid(image) + ") is not on the grid of " + referenceName + " (" +
           DescribeGrid(reference) + ")";
  }
  return std::string();
}

} // namespace vexa
