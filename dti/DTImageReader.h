#ifndef vexa_DTImageReader_h
#define vexa_DTImageReader_h

#include "dti/DiffusionTensor.h"

#include <itkObject.h>
#include <itkObjectFactory.h>

namespace vexa
{

// Reads a tensor volume stored as a stacked float volume: a file of
// nx × ny × 6n floats whose z blocks b = 0..5 hold element b (Dxx, Dxy, Dxz,
// Dyy, Dyz, Dzz) of the n tensor slices. Any format ITK reads will do. Tensors
// come back with their eigenvalues floored at 1e-10. A failed read keeps the
// previous output.
class DTImageReader : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageReader);

  using Self = DTImageReader;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  // Every read replaces the output with a new tensor volume.
  void
  ReadFile(const char * fileName);

  // The tensor volume of the last successful read; null before it.
  TensorImageType *
  GetOutput() const
  {
    return m_Output;
  }

protected:
  DTImageReader() = default;
  ~DTImageReader() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  TensorImageType::Pointer m_Output;
};

} // namespace vexa

#endif
