#ifndef vexa_InverseDeformationFilter_h
#define vexa_InverseDeformationFilter_h

#include "common/ImageTypes.h"

#include <itkImageToImageFilter.h>

#include <memory>

namespace vexa
{

class DisplacementFieldBSpline;

// Inverts a displacement field point by point: at every grid point x it finds
// y with y + u(y) = x by a damped Newton iteration on the cubic B-spline of u
// and writes v(x) = y − x. Voxels are independent and are computed on several
// threads; the result does not depend on the thread count.
// InvertDisplacementField (warp/FieldInversion.h) runs it as its Newton
// method.
class InverseDeformationFilter : public itk::ImageToImageFilter<DisplacementFieldType, DisplacementFieldType>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(InverseDeformationFilter);

  using Self = InverseDeformationFilter;
  using Superclass = itk::ImageToImageFilter<DisplacementFieldType, DisplacementFieldType>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using OutputImageRegionType = Superclass::OutputImageRegionType;
  using MaskImageType = LabelImageType;

  itkNewMacro(Self);

  // Maximum Newton iterations per voxel.
  itkGetConstMacro(Iterations, int);
  itkSetMacro(Iterations, int);
  // Convergence tolerance on the residual and on the step, in millimetres.
  itkGetConstMacro(Tolerance, double);
  itkSetMacro(Tolerance, double);
  // Longer inverse displacements are shortened to this length.
  itkGetConstMacro(MaximumLength, double);
  itkSetMacro(MaximumLength, double);
  // When set, only voxels where the mask is non-zero are inverted; the others
  // are zero vectors. It must lie on the grid of the input field.
  itkSetConstObjectMacro(MaskImage, MaskImageType);
  itkGetConstObjectMacro(MaskImage, MaskImageType);

protected:
  InverseDeformationFilter();
  ~InverseDeformationFilter() override;

  // The interpolation needs the whole input; the output is always whole.
  void
  GenerateInputRequestedRegion() override;
  void
  EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void
  GenerateData() override;
  void
  BeforeThreadedGenerateData() override;
  void
  DynamicThreadedGenerateData(const OutputImageRegionType & region) override;
  void
  AfterThreadedGenerateData() override;

private:
  int                         m_Iterations = 100;
  double                      m_Tolerance = 0.01;
  MaskImageType::ConstPointer m_MaskImage;
  double                      m_MaximumLength = 100.0;

  std::unique_ptr<DisplacementFieldBSpline> m_Spline;
};

} // namespace vexa

#endif
