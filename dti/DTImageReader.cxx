/*
 * Turns a float volume with six stacked blocks of slices into a tensor volume. ReadFile loads the
 * stack, checks its depth, copies its geometry and gathers the six elements of each voxel row by
 * row on ITK's threads, and only then replaces m_Output.
 */
#include "dti/DTImageReader.h"

#include "common/ImageIO.h"
#include "dti/ITKErrorMacro.h"
#include "dti/TensorPixelContainer.h"

#include <itkMultiThreaderBase.h>

namespace vexa
{

void
DTImageReader::ReadFile(const char * fileName)
{
  if (fileName == nullptr)
  {
    vexaITKErrorMacro(<< "NULL argument");
  }
  const FloatImageType::Pointer  stacked = ReadFloatImage(fileName);
  const FloatImageType::SizeType stackedSize = stacked->GetBufferedRegion().GetSize();
  if (stackedSize[2] % 6 != 0)
  {
    vexaITKErrorMacro(<< "Z-axis dimension not a multiple of 6: " << fileName << " has " << stackedSize[2]
                      << " slices");
  }
  const itk::SizeValueType nx = stackedSize[0];
  const itk::SizeValueType ny = stackedSize[1];
  const itk::SizeValueType n = stackedSize[2] / 6;

  auto tensors = TensorImageType::New();
  // The geometry carries over unchanged because slice k of the tensors lies where slice k of the
  // stack's first block does; only the z extent shrinks to a sixth.
  tensors->SetOrigin(stacked->GetOrigin());
  tensors->SetSpacing(stacked->GetSpacing());
  tensors->SetDirection(stacked->GetDirection());
  TensorImageType::RegionType region;
  region.SetSize(0, nx);
  region.SetSize(1, ny);
  region.SetSize(2, n);
  tensors->SetRegions(region);
  TensorPixelContainer::AllocateImage(tensors);

  // Voxel (x, y, k) takes element b from slice k + b·n of the stack.
  const float *            in = stacked->GetBufferPointer();
  DiffusionTensor *        out = tensors->GetBufferPointer();
  const itk::SizeValueType slice = nx * ny;
  auto                     threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    n * ny,
    [=](itk::SizeValueType row)
    {
      // One running number covers all rows of all slices: with ny = 4, row 9 is y = 1 in slice 2.
      // Each row writes its own stretch of out, so no locking is needed.
      const itk::SizeValueType k = row / ny;
      const itk::SizeValueType y = row % ny;
      for (itk::SizeValueType x = 0; x < nx; ++x)
      {
        DiffusionTensor tensor;
        for (unsigned int b = 0; b < 6; ++b)
        {
          // With n = 20, element 2 of tensor slice 3 comes from stack slice 43.
          tensor.SetElement(b, in[(k + b * n) * slice + y * nx + x]);
        }
        tensor.ForcePositiveDefinite();
        out[k * slice + y * nx + x] = tensor;
      }
    },
    nullptr);
  m_Output = tensors;
}

void
DTImageReader::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Output: " << m_Output.GetPointer() << std::endl;
}

} // namespace vexa
