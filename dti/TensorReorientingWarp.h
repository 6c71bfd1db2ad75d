#ifndef vexa_TensorReorientingWarp_h
#define vexa_TensorReorientingWarp_h

#include "common/ImageTypes.h"
#include "dti/DTImageInterpolator.h"
#include "dti/DiffusionTensor.h"
#include "warp/DisplacementFieldBSpline.h"

namespace vexa
{

// The voxel step the tensor warps share. Output voxel x takes the tensor at
// q = x + u(x), turned by the rotation part R of J = I + ∇v(q), v being the
// inverse field: T = Rᵀ·D(q)·R with R = U·Vᵀ from J = U·Σ·Vᵀ. Where q falls
// outside v the voxel gets the default tensor, and where J is within 0.01 of
// I (Frobenius norm) it keeps D(q) unturned; only the turned tensors go
// through the filter's own last step. Warping only reads, so the threads of a
// filter share one object.
class TensorReorientingWarp
{
public:
  using PointType = DisplacementFieldBSpline::PointType;
  using RegionType = TensorImageType::RegionType;

  // Both volumes must outlive the warp, until Clear(); threader (may be
  // null) splits the spline's set-up.
  void
  Initialize(const TensorImageType *       tensors,
             const DisplacementFieldType * inverse,
             unsigned int                  splineOrder,
             itk::MultiThreaderBase *      threader);

  void
  Clear();

  // The tensor for point x displaced by u. Returns false with the tensor in
  // result, or true with J and T for the caller to finish.
  bool
  Sample(const PointType &                        x,
         const DisplacementFieldType::PixelType & u,
         DiffusionTensor &                        result,
         Matrix3f &                               jacobian,
         Matrix3f &                               turned) const;

  // Fills region of output, which shares the tensors' grid, through the
  // deformation u; finish(J, T) gives the tensor of a turned voxel.
  template<typename TFinish>
  void
  Warp(const DisplacementFieldType * deformation,
       TensorImageType *             output,
       const RegionType &            region,
       TFinish                       finish) const
  {
    DiffusionTensor *                        out = output->GetBufferPointer();
    const DisplacementFieldType::PixelType * u = deformation->GetBufferPointer();
    const auto &                             buffered = output->GetBufferedRegion();
    const long                               nx = static_cast<long>(buffered.GetSize(0));
    const long                               ny = static_cast<long>(buffered.GetSize(1));

    TensorImageType::IndexType index;
    const auto &               start = region.GetIndex();
    const auto &               size = region.GetSize();
    for (long k = start[2]; k < start[2] + static_cast<long>(size[2]); ++k)
    {
      for (long j = start[1]; j < start[1] + static_cast<long>(size[1]); ++j)
      {
        for (long i = start[0]; i < start[0] + static_cast<long>(size[0]); ++i)
        {
          index[0] = i;
          index[1] = j;
          index[2] = k;
          const long offset =
            ((k - buffered.GetIndex(2)) * ny + (j - buffered.GetIndex(1))) * nx + (i - buffered.GetIndex(0));
          PointType x;
          output->TransformIndexToPhysicalPoint(index, x);
          DiffusionTensor result;
          Matrix3f        jacobian;
          Matrix3f        turned;
          if (this->Sample(x, u[offset], result, jacobian, turned))
          {
            result = finish(jacobian, turned);
          }
          out[offset] = result;
        }
      }
    }
  }

private:
  DisplacementFieldBSpline m_InverseSpline;
  DTImageInterpolator      m_Interpolator;
};

} // namespace vexa

#endif
