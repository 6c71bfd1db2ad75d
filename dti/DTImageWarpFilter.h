#ifndef vexa_DTImageWarpFilter_h
#define vexa_DTImageWarpFilter_h

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

#include <itkImageToImageFilter.h>

#include <memory>

namespace vexa
{

class TensorReorientingWarp;

// Resamples a tensor volume through a displacement field u (output voxel x
// takes the tensor at q = x + u(x)) and turns each tensor with the local
// rotation of the deformation, the rotation part R of J = I + ∇v(q) where v is
// the inverse field: D' = Rᵀ·D(q)·R. The inverse field is computed once when
// none is given. Voxels are computed on several threads; the result does not
// depend on the thread count.
class DTImageWarpFilter : public itk::ImageToImageFilter<TensorImageType, TensorImageType>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageWarpFilter);

  using Self = DTImageWarpFilter;
  using Superclass = itk::ImageToImageFilter<TensorImageType, TensorImageType>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using OutputImageRegionType = Superclass::OutputImageRegionType;

  itkNewMacro(Self);

  // u, on the grid of the input tensors; required.
  void
  SetDeformationField(DisplacementFieldType * field);
  DisplacementFieldType *
  GetDeformationField() const
  {
    return m_DeformationField;
  }

  // v, on the grid of the input tensors. Optional: when missing it is
  // computed from u and kept until u or v is set again.
  void
  SetInverseDeformationField(DisplacementFieldType * field);
  DisplacementFieldType *
  GetInverseDeformationField() const
  {
    return m_InverseDeformationField;
  }

protected:
  DTImageWarpFilter();
  ~DTImageWarpFilter() override;

  // Without an input, Update() does nothing.
  void
  VerifyPreconditions() ITKv5_CONST override;
  void
  GenerateInputRequestedRegion() override;
  void
  EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  // Constructs the output tensors on the thread pool.
  void
  AllocateOutputs() override;
  void
  GenerateData() override;
  void
  BeforeThreadedGenerateData() override;
  void
  DynamicThreadedGenerateData(const OutputImageRegionType & region) override;
  void
  AfterThreadedGenerateData() override;

private:
  DisplacementFieldType::Pointer m_DeformationField;
  DisplacementFieldType::Pointer m_InverseDeformationField;
  // True while m_InverseDeformationField was computed here rather than given.
  bool m_InverseComputed = false;

  std::unique_ptr<TensorReorientingWarp> m_Warp;
};

} // namespace vexa

#endif
