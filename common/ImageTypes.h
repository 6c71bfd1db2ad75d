#ifndef vexa_ImageTypes_h
#define vexa_ImageTypes_h

#include <itkImage.h>
#include <itkVector.h>

namespace vexa
{

// The image types shared by every stage of a run. All volumes of a run lie on
// one voxel grid and are paired by index, never resampled.
using LabelImageType = itk::Image<unsigned char, 3>;
using FloatImageType = itk::Image<float, 3>;
// One displacement per voxel, in millimetres: a field d maps x to x + d(x).
using DisplacementFieldType = itk::Image<itk::Vector<float, 3>, 3>;

} // namespace vexa

#endif
