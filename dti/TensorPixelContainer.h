#ifndef vexa_TensorPixelContainer_h
#define vexa_TensorPixelContainer_h

#include "dti/DiffusionTensor.h"

#include <itkImportImageContainer.h>

namespace vexa
{

// Pixel storage for tensor volumes that constructs its elements on several
// threads. Allocating a volume with ITK's container runs the constructor of
// every one of its 7.1 million tensors on one thread, about 0.1 s before each
// threaded filter can start; this container spreads that work, and the first
// touch of the memory, over the thread pool.
class TensorPixelContainer : public itk::ImportImageContainer<itk::SizeValueType, DiffusionTensor>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(TensorPixelContainer);

  using Self = TensorPixelContainer;
  using Superclass = itk::ImportImageContainer<itk::SizeValueType, DiffusionTensor>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(TensorPixelContainer, ImportImageContainer);

  // Allocates the buffered region of image in a new container of this kind;
  // every tensor starts as the default 1e-10·I. workUnits 0 takes ITK's
  // default split.
  static void
  AllocateImage(TensorImageType * image, unsigned int workUnits = 0);

  itkSetMacro(NumberOfWorkUnits, unsigned int);
  itkGetConstMacro(NumberOfWorkUnits, unsigned int);

protected:
  TensorPixelContainer() = default;
  ~TensorPixelContainer() override;

  DiffusionTensor *
  AllocateElements(ElementIdentifier size, bool useDefaultConstructor) const override;
  void
  DeallocateManagedMemory() override;

private:
  unsigned int m_NumberOfWorkUnits = 0;
};

} // namespace vexa

#endif
