#include "dti/DTImageWriter.h"

#include "common/ImageIO.h"
#include "dti/ITKErrorMacro.h"

#include <itkMultiThreaderBase.h>

namespace vexa
{

void
DTImageWriter::WriteFile(const char * fileName)
{
  if (fileName == nullptr)
  {
    vexaITKErrorMacro(<< "NULL argument");
  }
  if (!m_Input)
  {
    vexaITKErrorMacro(<< "No DTI data specified");
  }
  vexaITKRequirePixelDataMacro(m_Input, "Tensor volume for " << fileName);
  const TensorImageType::RegionType & region = m_Input->GetLargestPossibleRegion();
  const itk::SizeValueType            nx = region.GetSize(0);
  const itk::SizeValueType            ny = region.GetSize(1);
  const itk::SizeValueType            n = region.GetSize(2);

  // The stack starts at index 0; its origin is the first tensor voxel's
  // position, so a volume whose region starts elsewhere keeps its place.
  auto                      stacked = FloatImageType::New();
  FloatImageType::PointType origin;
  m_Input->TransformIndexToPhysicalPoint(region.GetIndex(), origin);
  stacked->SetOrigin(origin);
  stacked->SetSpacing(m_Input->GetSpacing());
  stacked->SetDirection(m_Input->GetDirection());
  FloatImageType::RegionType stackedRegion;
  stackedRegion.SetSize(0, nx);
  stackedRegion.SetSize(1, ny);
  stackedRegion.SetSize(2, 6 * n);
  stacked->SetRegions(stackedRegion);
  stacked->Allocate();

  // Slice z of the stack holds element z / n of tensor slice z mod n.
  const DiffusionTensor *  in = m_Input->GetBufferPointer();
  float *                  out = stacked->GetBufferPointer();
  const itk::SizeValueType slice = nx * ny;
  auto                     threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    6 * n,
    [=](itk::SizeValueType z)
    {
      const unsigned int       b = static_cast<unsigned int>(z / n);
      const itk::SizeValueType k = z % n;
      for (itk::SizeValueType i = 0; i < slice; ++i)
      {
        out[z * slice + i] = in[k * slice + i].GetElement(b);
      }
    },
    nullptr);
  WriteImage(fileName, stacked);
}

void
DTImageWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Input: " << m_Input.GetPointer() << std::endl;
}

} // namespace vexa
