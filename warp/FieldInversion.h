#ifndef vexa_FieldInversion_h
#define vexa_FieldInversion_h

#include "common/ImageTypes.h"

namespace vexa
{

// The two ways of inverting a displacement field u, that is of finding at
// every grid point x the displacement v(x) = y - x with y + u(y) = x. They
// are different algorithms and give different numbers, so each caller keeps
// the one its results were made with.
enum class FieldInversionMethod
{
  // itk::IterativeInverseDisplacementFieldImageFilter, byte for byte: the
  // first guess -u(x - u(x)) (the negated field warped by itself), then a
  // search of the six axis neighbours of the current point, with a step that
  // starts at the first spacing and halves whenever no neighbour improves,
  // minimising |p + u(p) - x| on the linear interpolation of u until it drops
  // below the tolerance.
  NeighbourSearch,
  // InverseDeformationFilter with its defaults otherwise: a damped Newton
  // iteration on the cubic B-spline of u, inverse displacements capped at
  // 100 mm.
  Newton
};

struct FieldInversionSettings
{
  FieldInversionMethod method = FieldInversionMethod::NeighbourSearch;
  // The search steps per voxel, or the Newton iterations per voxel.
  unsigned int iterations = 100;
  // In millimetres. The search stops once the error |p + u(p) - x| is below
  // it; Newton stops once both the residual and the step are.
  double tolerance = 0.01;
};

// The inverse of field on its grid, computed on `threads` threads; the
// result does not depend on the thread count.
DisplacementFieldType::Pointer
InvertDisplacementField(const DisplacementFieldType *  field,
                        const FieldInversionSettings & settings,
                        unsigned int                   threads);

} // namespace vexa

#endif
