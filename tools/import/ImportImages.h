#ifndef vexa_ImportImages_h
#define vexa_ImportImages_h

#include "common/ImageTypes.h"

#include <array>
#include <string>

namespace vexa
{

// Reading of the scans a dataset is imported from (any format ITK's readers
// know: NIfTI, MetaImage, NRRD), and their resampling onto the grid of the
// T1. Every refusal is a std::runtime_error whose message starts with the
// file name and says why: unreadable, not 3-D, or the wrong number of
// components.

// A scalar 3-D volume; a 4-D file with a single volume counts as 3-D.
FloatImageType::Pointer
ReadScalarVolume(const std::string & fileName);

// The six tensor elements in the order xx, xy, xz, yy, yz, zz, from a 4-D
// file of six volumes or a 3-D file of six-component pixels. `order` names
// the file's element order: "fsl" (xx, xy, xz, yy, yz, zz) or "mrtrix" (xx,
// yy, zz, xy, xz, yz).
std::array<FloatImageType::Pointer, 6>
ReadTensorVolumes(const std::string & fileName, const std::string & order);

// image on the grid of reference: the same image when it already lies on
// it, otherwise resampled through physical space, with linear interpolation
// or, for labels, nearest neighbour; 0 outside image.
FloatImageType::Pointer
OntoGrid(const FloatImageType * image, const itk::ImageBase<3> * reference, bool nearest);

} // namespace vexa

#endif
