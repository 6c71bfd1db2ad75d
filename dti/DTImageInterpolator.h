#ifndef vexa_DTImageInterpolator_h
#define vexa_DTImageInterpolator_h

#include "dti/DiffusionTensor.h"

#include <itkPoint.h>

namespace vexa
{

// Samples a tensor volume at a physical point by trilinear weighting of the
// eight surrounding voxels. Corners outside the volume are left out and the
// weights are not renormalised, so values fade to zero over the half voxel
// beyond the border. Holds a non-owning pointer: the caller keeps the volume
// alive. Evaluate only reads and may be called from many threads at once.
class DTImageInterpolator
{
public:
  using PointType = itk::Point<double, 3>;

  DTImageInterpolator() = default;

  void
  SetInputImage(const TensorImageType * image)
  {
    m_Image = image;
  }
  const TensorImageType *
  GetInputImage() const
  {
    return m_Image;
  }

  // The tensor at a physical point given as x, y, z.
  DiffusionTensor
  Evaluate(const double point[3]) const;
  DiffusionTensor
  Evaluate(const PointType & point) const
  {
    return this->Evaluate(point.GetDataPointer());
  }

private:
  const TensorImageType * m_Image = nullptr;
};

} // namespace vexa

#endif
