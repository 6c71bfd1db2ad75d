#ifndef vexa_DisplacementFields_h
#define vexa_DisplacementFields_h

#include "common/ImageTypes.h"
#include "warp/FieldInversion.h"

#include <functional>

namespace vexa
{

// The vector image whose value at x is input's at x + displacement(x), by
// linear interpolation, and (padding, padding, padding) where that point
// leaves the image; on input's grid, displacement on the same grid.
DisplacementFieldType::Pointer
WarpDisplacementField(const DisplacementFieldType * input,
                      const DisplacementFieldType * displacement,
                      float                         padding,
                      unsigned int                  threads);

// The displacement of x -> (x + b(x)) + a(x + b(x)): first b, then a, on a's
// grid (b on the same grid). Zero where x + b(x) falls outside the image.
// The voxel loops run on `threads` threads; the result does not depend on
// the count.
DisplacementFieldType::Pointer
ComposeDisplacementFields(const DisplacementFieldType * a, const DisplacementFieldType * b, unsigned int threads);

// Component-wise recursive Gaussian smoothing of a field with the standard
// deviation kernelWidth in millimetres (a new image).
DisplacementFieldType::Pointer
BlurDisplacementField(const DisplacementFieldType * field, double kernelWidth);

// How one step's field is folded into an accumulated pair of fields.
struct StepAccumulationSettings
{
  // The step is smoothed first, so that the element-wise linear field of a
  // mesh does not carry its kinks into the composition.
  double                 blurWidth = 0.0;
  FieldInversionSettings inversion;
};

// Folds the step field s (unchanged) into a deformation d, which pulls
// healthy images into the deformed anatomy, and its inverse i, the forward
// displacement of tissue: i' = s after i, d' = d after the inverse of s, both
// written into the pixels of the two given images, which must share the
// step's grid. The new inverse is in place before d' is made, so
// besideInversion, when given, runs on another thread from then on, beside
// the step's inversion (the longest part), and may read the inverse but not
// the deformation; it has finished when this returns, and what it throws is
// rethrown here.
void
AccumulateDisplacementStep(const DisplacementFieldType *    step,
                           const StepAccumulationSettings & settings,
                           DisplacementFieldType *          deformation,
                           DisplacementFieldType *          inverse,
                           unsigned int                     threads,
                           const std::function<void()> &    besideInversion = {});

// The labels warped backward through a displacement field with nearest
// neighbour interpolation (0 beyond the image), on the labels' grid.
LabelImageType::Pointer
WarpLabels(const LabelImageType * labels, const DisplacementFieldType * deformation);

// The map warped backward through a displacement field: the value at x is the
// map's linear interpolation at x + d(x), 0 beyond the image; on the map's
// grid, with the numbers of itk::WarpImageFilter and its linear interpolator.
// The voxel loop runs on `threads` threads; the result does not depend on the
// count.
FloatImageType::Pointer
WarpMap(const FloatImageType * map, const DisplacementFieldType * deformation, unsigned int threads);

} // namespace vexa

#endif
