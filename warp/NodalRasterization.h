#ifndef vexa_NodalRasterization_h
#define vexa_NodalRasterization_h

#include "common/ImageTypes.h"

#include <cstddef>

namespace vexa
{

class LinearTetrahedralMesh;

// Nodal values of a tetrahedral mesh turned into voxels of the label grid:
// every voxel whose label is not 0 takes sum_k lambda_k v_k over the
// tetrahedra that contain it (all barycentric lambda_k >= -0.01), divided by
// the sum of their sum_k lambda_k, so a voxel on a shared face gets the mean
// of the interpolations. Voxels no tetrahedron reaches stay 0. Each element
// visits only its node box widened by a few voxels; the sums of a voxel run
// in element order, so the result does not depend on the thread count.

// field (on the label grid) overwritten with the displacements, three floats
// per node in `displacements`.
void
RasterizeDisplacement(const LinearTetrahedralMesh * mesh,
                      const LabelImageType *        labels,
                      const float *                 displacements,
                      DisplacementFieldType *       field,
                      unsigned int                  threads);

// The scalar twin for `count` values, one per node (std::runtime_error for
// any other count): a new float image, divided wherever the weight is at
// least 1e-10 whatever the label, negatives raised to 0, then smoothed with
// a discrete Gaussian of the given variance (mm^2) when it is above 0.
FloatImageType::Pointer
RasterizeConcentration(const LinearTetrahedralMesh * mesh,
                       const LabelImageType *        labels,
                       const float *                 values,
                       std::size_t                   count,
                       float                         variance,
                       unsigned int                  threads);

} // namespace vexa

#endif
