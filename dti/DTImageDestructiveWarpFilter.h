#ifndef vexa_DTImageDestructiveWarpFilter_h
#define vexa_DTImageDestructiveWarpFilter_h

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

#include <itkImageToImageFilter.h>

#include <memory>

namespace vexa
{

class TensorReorientingWarp;

// Warps and reorients tensors like DTImageWarpFilter and, where the
// deformation expands tissue (det J > 1), blends the reoriented tensor T in
// the log-Euclidean sense towards the isotropic tensor of twice its
// determinant, the more the stronger the expansion. Voxels are computed on
// several threads; the result does not depend on the thread count.
class DTImageDestructiveWarpFilter : public itk::ImageToImageFilter<TensorImageType, TensorImageType>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageDestructiveWarpFilter);

  using Self = DTImageDestructiveWarpFilter;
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

  // v, on the grid of the input tensors. Optional: when missing, every update
  // computes it from u (and does not keep it).
  void
  SetInverseDeformationField(DisplacementFieldType * field);
  DisplacementFieldType *
  GetInverseDeformationField() const
  {
    return m_InverseDeformationField;
  }

protected:
  DTImageDestructiveWarpFilter();
  ~DTImageDestructiveWarpFilter() override;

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
  // Sets how fast the blending weight falls with the volume expansion.
  const double m_ExpansionScale = 1.2;

  // The inverse field of the current update: the one given or a computed one.
  DisplacementFieldType::Pointer         m_ActiveInverse;
  std::unique_ptr<TensorReorientingWarp> m_Warp;
};

} // namespace vexa

#endif
