/*
 * Derives mean diffusivity and fractional anisotropy maps from the eigenvalues of each tensor.
 * SetInput runs Compute at once, outside ITK's pipeline, and Compute resizes both maps and fills
 * them row by row in parallel. A new work unit count therefore has an effect only from the next
 * SetInput on.
 */
#include "dti/DTImageScalarSource.h"

#include "dti/ITKErrorMacro.h"

#include <itkMultiThreaderBase.h>

#include <cmath>

namespace vexa
{

DTImageScalarSource::DTImageScalarSource()
  : m_FAImage(FloatImageType::New())
  , m_MDImage(FloatImageType::New())
{
}

void
DTImageScalarSource::SetInput(const TensorImageType * input)
{
  // The check precedes the assignment, so if it throws, the earlier input stays set. A null input
  // skips Compute and makes the map getters return null.
  if (input)
  {
    vexaITKRequirePixelDataMacro(input, "Tensor volume");
  }
  m_Input = input;
  this->Modified();
  if (m_Input)
  {
    this->Compute();
  }
}

void
DTImageScalarSource::Compute()
{
  const TensorImageType::RegionType & region = m_Input->GetLargestPossibleRegion();
  for (FloatImageType * image : { m_MDImage.GetPointer(), m_FAImage.GetPointer() })
  {
    image->CopyInformation(m_Input);
    // CopyInformation brings the geometry but not the buffered region, which Allocate needs to
    // size the memory.
    image->SetRegions(region);
    image->Allocate();
  }

  const DiffusionTensor *  tensors = m_Input->GetBufferPointer();
  float *                  md = m_MDImage->GetBufferPointer();
  float *                  fa = m_FAImage->GetBufferPointer();
  const itk::SizeValueType rowLength = region.GetSize(0);
  // An empty row length gives zero rows instead of a division by zero.
  const itk::SizeValueType rows = rowLength == 0 ? 0 : region.GetNumberOfPixels() / rowLength;
  auto                     threader = itk::MultiThreaderBase::New();
  if (m_NumberOfWorkUnits > 0)
  {
    threader->SetNumberOfWorkUnits(m_NumberOfWorkUnits);
  }
  threader->ParallelizeArray(
    0,
    rows,
    [=](itk::SizeValueType row)
    {
      for (itk::SizeValueType i = row * rowLength; i < (row + 1) * rowLength; ++i)
      {
        // With the eigenvalues λ1 ≤ λ2 ≤ λ3, in double precision:
        // MD = (λ1 + λ2 + λ3)/3,
        // FA = √½·√((λ1−λ2)² + (λ1−λ3)² + (λ2−λ3)²) / (√(λ1² + λ2² + λ3²) + 1e-20), clamped to [0, 1].
        Matrix3f vectors;
        float    lambda[3];
        SymmetricEigenSystem(tensors[i].GetFixedMatrix(), vectors, lambda);
        const double l1 = lambda[0];
        const double l2 = lambda[1];
        const double l3 = lambda[2];
        md[i] = static_cast<float>((l1 + l2 + l3) / 3.0);
        const double spread = (l1 - l2) * (l1 - l2) + (l1 - l3) * (l1 - l3) + (l2 - l3) * (l2 - l3);
        const double norm = std::sqrt(l1 * l1 + l2 * l2 + l3 * l3);
        // Eigenvalues 1, 1, 4 give a spread of 18 and a norm of √18, hence FA = 3/4.243 ≈ 0.707.
        // The 1e-20 turns the 0/0 of a zero tensor into 0.
        double       anisotropy = std::sqrt(0.5) * std::sqrt(spread) / (norm + 1e-20);
        // The upper bound matters for tensors with a negative eigenvalue: −1, 0, 1 gives about
        // 1.22 before clamping.
        anisotropy = anisotropy < 0.0 ? 0.0 : (anisotropy > 1.0 ? 1.0 : anisotropy);
        fa[i] = static_cast<float>(anisotropy);
      }
    },
    nullptr);
}

void
DTImageScalarSource::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Input: " << m_Input.GetPointer() << std::endl;
  os << indent << "NumberOfWorkUnits: " << m_NumberOfWorkUnits << std::endl;
}

} // namespace vexa
