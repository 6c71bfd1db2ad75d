#ifndef vexa_DTImageScalarSource_h
#define vexa_DTImageScalarSource_h

#include "common/ImageTypes.h"
#include "dti/DiffusionTensor.h"

#include <itkObject.h>
#include <itkObjectFactory.h>

namespace vexa
{

// Mean diffusivity and fractional anisotropy of a tensor volume, computed as
// soon as the input is set. The two output volumes are the same objects for
// the life of the source: each computation overwrites them.
class DTImageScalarSource : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageScalarSource);

  using Self = DTImageScalarSource;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  // Stores the tensors and computes both maps, also when the same volume is
  // set again.
  void
  SetInput(const TensorImageType * input);
  const TensorImageType *
  GetInput() const
  {
    return m_Input;
  }

  // Null while no input is set.
  FloatImageType *
  GetMDImage() const
  {
    return m_Input ? m_MDImage.GetPointer() : nullptr;
  }
  FloatImageType *
  GetFAImage() const
  {
    return m_Input ? m_FAImage.GetPointer() : nullptr;
  }

  // Work units of the computation; 0 (the default) takes ITK's default.
  itkSetMacro(NumberOfWorkUnits, unsigned int);
  itkGetConstMacro(NumberOfWorkUnits, unsigned int);

protected:
  DTImageScalarSource();
  ~DTImageScalarSource() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  void
  Compute();

  TensorImageType::ConstPointer m_Input;
  FloatImageType::Pointer       m_FAImage;
  FloatImageType::Pointer       m_MDImage;
  unsigned int                  m_NumberOfWorkUnits = 0;
};

} // namespace vexa

#endif
