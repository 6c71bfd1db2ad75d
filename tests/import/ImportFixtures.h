#ifndef vexa_tests_ImportFixtures_h
#define vexa_tests_ImportFixtures_h

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

#include <string>

namespace vexa
{
namespace import_test
{

// Reading of a dataset's files for the checks, and small scans made in code.
FloatImageType::Pointer
ReadFloat(const std::string & fileName);
LabelImageType::Pointer
ReadLabels(const std::string & fileName);
TensorImageType::Pointer
ReadTensors(const std::string & fileName);
void
WriteFloat(const std::string & fileName, const FloatImageType * image);

// A float volume of the given size and spacing, its geometry either the
// identity at the origin or a rotated frame (a permutation with flips) with
// an offset origin, filled with 0.
FloatImageType::Pointer
MakeVolume(unsigned int n, double spacing, bool rotated);

// Principal eigenvector of a tensor and its fractional anisotropy.
void
PrincipalDirection(const DiffusionTensor & t, double e[3], double & fa);

// Pearson correlation of a and b over the voxels where use is non-zero.
double
Correlation(const float * a, const float * b, const unsigned char * use, std::size_t n);

} // namespace import_test
} // namespace vexa

#endif
