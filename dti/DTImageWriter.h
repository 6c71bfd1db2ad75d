#ifndef vexa_DTImageWriter_h
#define vexa_DTImageWriter_h

#include "dti/DiffusionTensor.h"

#include <itkObject.h>
#include <itkObjectFactory.h>

namespace vexa
{

// Writes a tensor volume as a stacked float volume (see DTImageReader), in the
// format the file name's extension selects, with compression on.
class DTImageWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageWriter);

  using Self = DTImageWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  void
  SetInput(const TensorImageType * input)
  {
    m_Input = input;
  }
  const TensorImageType *
  GetInput() const
  {
    return m_Input;
  }

  void
  WriteFile(const char * fileName);

protected:
  DTImageWriter() = default;
  ~DTImageWriter() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  TensorImageType::ConstPointer m_Input;
};

} // namespace vexa

#endif
