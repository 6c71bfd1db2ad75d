/*
 * Allocates tensor storage as raw memory and constructs the default tensors in it block by block
 * on several threads. AllocateImage drives this for an image, whose buffered region must already
 * be set, and hands it the filled container. Allocation and release are overridden together
 * because the raw memory must go back through the matching operator.
 */
#include "dti/TensorPixelContainer.h"

#include <itkMultiThreaderBase.h>

#include <new>
#include <type_traits>

namespace vexa
{

// Memory comes from ::operator new[] and goes back to ::operator delete[];
// the tensors need no destructor calls.
static_assert(std::is_trivially_destructible<DiffusionTensor>::value, "tensors are released without destructors");

// Virtual calls made in the base destructor no longer reach this class, so the release happens
// here; the null pointer it leaves gives the base nothing to free.
TensorPixelContainer::~TensorPixelContainer()
{
  // The base destructor would release the memory with delete[].
  this->DeallocateManagedMemory();
}

DiffusionTensor *
TensorPixelContainer::AllocateElements(ElementIdentifier size, bool) const
{
  // The nothrow form returns null on failure, which lets the error be reported as ITK's own
  // exception.
  void * memory = ::operator new[](size * sizeof(DiffusionTensor), std::nothrow);
  if (memory == nullptr && size > 0)
  {
    throw itk::MemoryAllocationError(__FILE__, __LINE__, "Failed to allocate memory for image.", ITK_LOCATION);
  }
  auto *                      data = static_cast<DiffusionTensor *>(memory);
  constexpr ElementIdentifier block = 1 << 16;
  // Rounds up so the last partial block is covered: 100000 tensors give 2 blocks, the second
  // running from 65536 to 99999. Size 0 gives no blocks.
  const ElementIdentifier     blocks = (size + block - 1) / block;
  auto                        threader = itk::MultiThreaderBase::New();
  if (m_NumberOfWorkUnits > 0)
  {
    threader->SetNumberOfWorkUnits(m_NumberOfWorkUnits);
  }
  threader->ParallelizeArray(
    0,
    blocks,
    [=](itk::SizeValueType b)
    {
      const ElementIdentifier end = (b + 1) * block < size ? (b + 1) * block : size;
      for (ElementIdentifier i = b * block; i < end; ++i)
      {
        new (data + i) DiffusionTensor();
      }
    },
    nullptr);
  return data;
}

void
TensorPixelContainer::DeallocateManagedMemory()
{
  // Memory the container was given without ownership is left to its owner; only the pointer and
  // sizes are reset.
  if (this->GetContainerManageMemory())
  {
    ::operator delete[](this->GetImportPointer());
  }
  this->SetImportPointer(nullptr);
  this->SetCapacity(0);
  this->SetSize(0);
}

void
TensorPixelContainer::AllocateImage(TensorImageType * image, unsigned int workUnits)
{
  // As Image::Allocate, with this container.
  auto container = Self::New();
  // Must precede Reserve, which triggers AllocateElements, where this value is read.
  container->SetNumberOfWorkUnits(workUnits);
  container->Reserve(image->GetBufferedRegion().GetNumberOfPixels());
  image->SetPixelContainer(container);
}

} // namespace vexa
