#ifndef vexa_GridCheck_h
#define vexa_GridCheck_h

#include <itkImageBase.h>

#include <string>

namespace vexa
{

// Volumes of a run are paired voxel by voxel, so a volume on another grid
// would be read out of range or at the wrong anatomy. These compare the size
// of the largest region, the spacing, the origin and the direction.
bool
SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b, double tolerance = 1e-4);

// Whether the buffer covers the largest region, so that a raw walk over the
// buffer visits every voxel of the grid.
bool
HoldsPixelData(const itk::ImageBase<3> * image);

// Why image cannot be paired voxel by voxel with reference, or "" when it
// can: "<what> is missing", or "<what> (<its grid>) is not on the grid of
// <referenceName> (<reference's grid>)" when it lies on another grid or holds
// no pixel data for its own.
std::string
GridMismatch(const std::string &       what,
             const itk::ImageBase<3> * image,
             const std::string &       referenceName,
             const itk::ImageBase<3> * reference);

// "181x217x181 voxels, spacing (1, 1, 1), origin (0, 0, 0), direction (1 0 0; 0 1 0; 0 0 1)"
std::string
DescribeGrid(const itk::ImageBase<3> * image);

} // namespace vexa

#endif
