/*
 * Resamples a tensor volume through a displacement field and turns the tensors with the local
 * rotation. GenerateData checks the grids and fills in a missing inverse field before the ITK
 * superclass allocates the output and runs the threaded pass. The inverse stays in
 * m_InverseDeformationField for later updates, with m_InverseComputed recording where it came
 * from. m_Warp holds the working state of one pass, from BeforeThreadedGenerateData to
 * AfterThreadedGenerateData.
 */
#include "dti/DTImageWarpFilter.h"

#include "dti/ITKErrorMacro.h"
#include "dti/TensorPixelContainer.h"
#include "dti/TensorReorientingWarp.h"
#include "warp/FieldInversion.h"

namespace vexa
{

DTImageWarpFilter::DTImageWarpFilter()
  : m_Warp(new TensorReorientingWarp)
{
  this->DynamicMultiThreadingOn();
}

DTImageWarpFilter::~DTImageWarpFilter() = default;

void
DTImageWarpFilter::SetDeformationField(DisplacementFieldType * field)
{
  m_DeformationField = field;
  // An inverse computed here belongs to the field it came from; reusing it
  // with another field would turn the tensors by the wrong rotation. A given
  // inverse stays: the caller may set the two fields in either order.
  if (m_InverseComputed)
  {
    m_InverseDeformationField = nullptr;
    m_InverseComputed = false;
  }
  this->Modified();
}

void
DTImageWarpFilter::SetInverseDeformationField(DisplacementFieldType * field)
{
  m_InverseDeformationField = field;
  // Whatever is passed counts as the caller's own, so a later SetDeformationField leaves it in
  // place. Passing null makes the next update compute an inverse.
  m_InverseComputed = false;
  this->Modified();
}

void
DTImageWarpFilter::VerifyPreconditions() ITKv5_CONST
{
  // Leaves the missing input to GenerateData, which returns quietly where the superclass check
  // would throw.
  if (this->GetInput() != nullptr)
  {
    Superclass::VerifyPreconditions();
  }
}

void
DTImageWarpFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<TensorImageType *>(this->GetInput()))
  {
    // The tensor for an output voxel is read at a displaced position, so the piece of input it
    // needs is not known in advance.
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
DTImageWarpFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  // The output is produced whole even when a consumer asks for a part; AllocateOutputs relies on
  // this for the size of its buffer.
  output->SetRequestedRegionToLargestPossibleRegion();
}

void
DTImageWarpFilter::GenerateData()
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
  if (!m_InverseDeformationField)
  {
    const FieldInversionSettings inversion = { FieldInversionMethod::Newton, 100, 0.01 };
    // Written straight to the member, since SetInverseDeformationField would mark the field as
    // given and signal a modification in the middle of the update.
    m_InverseDeformationField = InvertDisplacementField(m_DeformationField, inversion, this->GetNumberOfWorkUnits());
    m_InverseComputed = true;
  }
  Superclass::GenerateData();
}

void
DTImageWarpFilter::AllocateOutputs()
{
  TensorImageType * output = this->GetOutput();
  output->SetBufferedRegion(output->GetRequestedRegion());
  TensorPixelContainer::AllocateImage(output, this->GetNumberOfWorkUnits());
}

void
DTImageWarpFilter::BeforeThreadedGenerateData()
{
  // Initialize is handed this threader, so the filter's work unit count is put on it first.
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  m_Warp->Initialize(this->GetInput(), m_InverseDeformationField, 1, this->GetMultiThreader());
}

void
DTImageWarpFilter::AfterThreadedGenerateData()
{
  m_Warp->Clear();
}

void
DTImageWarpFilter::DynamicThreadedGenerateData(const OutputImageRegionType & region)
{
  // The callback decides what is stored for a voxel. Here it ignores the Jacobian, its first
  // argument, and keeps the turned tensor as it is, whereas DTImageDestructiveWarpFilter uses the
  // Jacobian to blend.
  m_Warp->Warp(m_DeformationField,
               this->GetOutput(),
               region,
               [](const Matrix3f &, const Matrix3f & turned)
               {
                 DiffusionTensor reoriented;
                 reoriented.SetMatrix(turned);
                 return reoriented;
               });
}

} // namespace vexa
