/*
 * Resamples a tensor volume through a displacement field and makes tensors more isotropic where
 * the deformation expands. GenerateData checks the fields, settles on an inverse field and hands
 * over to the ITK superclass, which runs AllocateOutputs, BeforeThreadedGenerateData,
 * DynamicThreadedGenerateData on pieces of the output and AfterThreadedGenerateData, in that
 * order. m_ActiveInverse carries the inverse from GenerateData to BeforeThreadedGenerateData, and
 * the pieces share one m_Warp that is set up before them and cleared after them.
 */
#include "dti/DTImageDestructiveWarpFilter.h"

#include "dti/ITKErrorMacro.h"
#include "dti/TensorPixelContainer.h"
#include "dti/TensorReorientingWarp.h"
#include "warp/FieldInversion.h"

#include <algorithm>
#include <cmath>

namespace vexa
{

DTImageDestructiveWarpFilter::DTImageDestructiveWarpFilter()
  : m_Warp(new TensorReorientingWarp)
{
  // Makes ITK split the output itself and call DynamicThreadedGenerateData, the variant without a
  // thread number.
  this->DynamicMultiThreadingOn();
}

DTImageDestructiveWarpFilter::~DTImageDestructiveWarpFilter() = default;

void
DTImageDestructiveWarpFilter::SetDeformationField(DisplacementFieldType * field)
{
  m_DeformationField = field;
  this->Modified();
}

void
DTImageDestructiveWarpFilter::SetInverseDeformationField(DisplacementFieldType * field)
{
  m_InverseDeformationField = field;
  this->Modified();
}

void
DTImageDestructiveWarpFilter::VerifyPreconditions() ITKv5_CONST
{
  // The superclass throws when the required input is missing; skipping its check lets GenerateData
  // reach its early return.
  if (this->GetInput() != nullptr)
  {
    Superclass::VerifyPreconditions();
  }
}

void
DTImageDestructiveWarpFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<TensorImageType *>(this->GetInput()))
  {
    // A displacement can point anywhere in the volume, so even a small piece of output may need
    // any input tensor.
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
DTImageDestructiveWarpFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

void
DTImageDestructiveWarpFilter::GenerateData()
{
  const TensorImageType * input = this->GetInput();
  if (input == nullptr)
  {
    return;
  }
  if (!m_DeformationField)
  {
    vexaITKErrorMacro(<< "No deformation  field defined");
  }
  // Both fields are read at the tensor volume's voxel indices.
  vexaITKRequireGridMacro(m_DeformationField, "Deformation field", input, "the tensor volume");
  if (m_InverseDeformationField)
  {
    vexaITKRequireGridMacro(m_InverseDeformationField, "Inverse deformation field", input, "the tensor volume");
  }
  m_ActiveInverse = m_InverseDeformationField;
  if (!m_ActiveInverse)
  {
    // The neighbour search, not the Newton iteration of DTImageWarpFilter:
    // the two give different inverses, and each warp keeps the one its
    // tensors were made with.
    const FieldInversionSettings inversion = { FieldInversionMethod::NeighbourSearch, 50, 0.01 };
    // Goes into m_ActiveInverse, not m_InverseDeformationField, so a computed inverse is never
    // mistaken for one the caller gave.
    m_ActiveInverse = InvertDisplacementField(m_DeformationField, inversion, this->GetNumberOfWorkUnits());
  }
  try
  {
    Superclass::GenerateData();
  }
  catch (...)
  {
    // Also dropped on failure, so that a computed field does not stay in memory after an aborted
    // update.
    m_ActiveInverse = nullptr;
    throw;
  }
  m_ActiveInverse = nullptr;
}

void
DTImageDestructiveWarpFilter::AllocateOutputs()
{
  TensorImageType * output = this->GetOutput();
  // EnlargeOutputRequestedRegion has already widened the requested region to the whole volume, so
  // the buffer covers all of it.
  output->SetBufferedRegion(output->GetRequestedRegion());
  TensorPixelContainer::AllocateImage(output, this->GetNumberOfWorkUnits());
}

void
DTImageDestructiveWarpFilter::BeforeThreadedGenerateData()
{
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  m_Warp->Initialize(this->GetInput(), m_ActiveInverse, 2, this->GetMultiThreader());
}

void
DTImageDestructiveWarpFilter::AfterThreadedGenerateData()
{
  m_Warp->Clear();
}

void
DTImageDestructiveWarpFilter::DynamicThreadedGenerateData(const OutputImageRegionType & region)
{
  // Z = 1/√scale, in single precision (0.91287 for the scale 1.2).
  const float expansionFactor = 1.0f / std::sqrt(static_cast<float>(m_ExpansionScale));

  // w = exp(−½·(max(det J, 1) − 1)·Z), P = (∛(2·det T) + 1e-10)·I,
  // D' = P if w < 0.01, T if w > 0.99, else exp(w·log T + (1 − w)·log P).
  auto destroy = [expansionFactor](const Matrix3f & jacobian, const Matrix3f & reoriented)
  {
    const float  expansion = QRDeterminant(jacobian);
    // Without expansion (det J ≤ 1) the exponent is 0 and the weight 1. det J = 2 gives
    // exp(−0.456) ≈ 0.63, and the weight drops below 0.01 from det J of about 11.1 on.
    const float  weight = std::exp(-0.5f * (std::max(expansion, 1.0f) - 1.0f) * expansionFactor);
    // Eigenvalues 2, 1, 1 have determinant 2, so the partner is ∛4 ≈ 1.587 times I, with
    // determinant 4. The 1e-10 keeps its logarithm finite when the determinant is 0.
    const double isotropic = std::pow(2.0 * static_cast<double>(QRDeterminant(reoriented)), 1.0 / 3.0) + 1e-10;
    Matrix3f     partner(0.0f);
    partner[0][0] = partner[1][1] = partner[2][2] = static_cast<float>(isotropic);
    Matrix3f blended;
    if (weight < 0.01)
    {
      blended = partner;
    }
    else if (weight > 0.99)
    {
      blended = reoriented;
    }
    else
    {
      const Matrix3f pair[2] = { reoriented, partner };
      const float    weights[2] = { weight, 1.0f - weight };
      // The logarithm of the isotropic partner is a multiple of I, so the blend keeps the
      // eigenvectors and turns each eigenvalue λ into λ^w·p^(1−w). With w = 0.63, eigenvalues 2,
      // 1, 1 become about 1.84, 1.18, 1.18.
      blended = LogEuclideanMean(pair, weights, 2);
    }
    DiffusionTensor result;
    result.SetMatrix(blended);
    return result;
  };
  m_Warp->Warp(m_DeformationField, this->GetOutput(), region, destroy);
}

} // namespace vexa
