#include "dti/DTImageWarpFilter.h"

#include "common/GridCheck.h"
#include "dti/DTImageInterpolator.h"
#include "dti/ITKErrorMacro.h"
#include "dti/TensorPixelContainer.h"
#include "warp/DisplacementFieldBSpline.h"
#include "warp/InverseDeformationFilter.h"

namespace vexa
{

DTImageWarpFilter::DTImageWarpFilter()
  : m_InverseSpline(new DisplacementFieldBSpline)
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
  m_InverseComputed = false;
  this->Modified();
}

void
DTImageWarpFilter::VerifyPreconditions() ITKv5_CONST
{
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
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
DTImageWarpFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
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
  const DisplacementFieldType * fields[2] = { m_DeformationField, m_InverseDeformationField };
  const char *                  names[2] = { "Deformation field", "Inverse deformation field" };
  for (unsigned int f = 0; f < 2; ++f)
  {
    if (fields[f] && !SameGrid(fields[f], input))
    {
      vexaITKErrorMacro(<< names[f] << " on grid " << DescribeGrid(fields[f])
                        << " does not match the tensor volume on grid " << DescribeGrid(input));
    }
    if (fields[f] && fields[f]->GetBufferedRegion() != fields[f]->GetLargestPossibleRegion())
    {
      vexaITKErrorMacro(<< names[f] << " holds no pixel data for its grid " << DescribeGrid(fields[f]));
    }
  }
  if (!m_InverseDeformationField)
  {
    auto inverter = InverseDeformationFilter::New();
    inverter->SetInput(m_DeformationField);
    inverter->SetIterations(100);
    inverter->SetTolerance(0.01);
    inverter->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
    inverter->Update();
    m_InverseDeformationField = inverter->GetOutput();
    m_InverseDeformationField->DisconnectPipeline();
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
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  m_InverseSpline->Initialize(m_InverseDeformationField, 1, this->GetMultiThreader());
}

void
DTImageWarpFilter::AfterThreadedGenerateData()
{
  m_InverseSpline->Clear();
}

void
DTImageWarpFilter::DynamicThreadedGenerateData(const OutputImageRegionType & region)
{
  using PointType = DisplacementFieldBSpline::PointType;
  using VectorType = DisplacementFieldType::PixelType;

  const DisplacementFieldBSpline & v = *m_InverseSpline;
  DTImageInterpolator              interpolator;
  interpolator.SetInputImage(this->GetInput());
  TensorImageType *     output = this->GetOutput();
  DiffusionTensor *     out = output->GetBufferPointer();
  const VectorType *    u = m_DeformationField->GetBufferPointer();
  const auto &          buffered = output->GetBufferedRegion();
  const long            nx = static_cast<long>(buffered.GetSize(0));
  const long            ny = static_cast<long>(buffered.GetSize(1));
  const DiffusionTensor tiny;

  TensorImageType::IndexType index;
  const auto &               start = region.GetIndex();
  const auto &               size = region.GetSize();
  for (long k = start[2]; k < start[2] + static_cast<long>(size[2]); ++k)
  {
    for (long j = start[1]; j < start[1] + static_cast<long>(size[1]); ++j)
    {
      for (long i = start[0]; i < start[0] + static_cast<long>(size[0]); ++i)
      {
        index[0] = i;
        index[1] = j;
        index[2] = k;
        const long offset =
          ((k - buffered.GetIndex(2)) * ny + (j - buffered.GetIndex(1))) * nx + (i - buffered.GetIndex(0));
        PointType x;
        output->TransformIndexToPhysicalPoint(index, x);
        PointType q;
        for (unsigned int m = 0; m < 3; ++m)
        {
          q[m] = x[m] + u[offset][m];
        }
        const auto cq = v.ToContinuousIndex(q);
        if (!v.IsInsideBuffer(cq))
        {
          out[offset] = tiny;
          continue;
        }

        // J = I + ∇v(q); D' = Rᵀ·D(q)·R with R = U·Vᵀ from J = U·Σ·Vᵀ, unless
        // J is within 0.01 of I (Frobenius norm).
        double value[3];
        double gradient[3][3];
        v.EvaluateWithJacobian(cq, value, gradient);
        Matrix3f jacobian;
        Matrix3f strain;
        for (unsigned int m = 0; m < 3; ++m)
        {
          for (unsigned int c = 0; c < 3; ++c)
          {
            jacobian[m][c] = static_cast<float>(gradient[m][c]);
          }
          jacobian[m][m] += 1.0f;
        }
        for (unsigned int m = 0; m < 3; ++m)
        {
          for (unsigned int c = 0; c < 3; ++c)
          {
            strain[m][c] = m == c ? jacobian[m][c] - 1.0f : jacobian[m][c];
          }
        }
        const DiffusionTensor tensor = interpolator.Evaluate(q);
        if (FrobeniusNorm(strain) < 0.01)
        {
          out[offset] = tensor;
          continue;
        }
        const Matrix3f  rotation = PolarRotation(jacobian);
        DiffusionTensor reoriented;
        reoriented.SetMatrix(Multiply(MultiplyTransposed(rotation, tensor.GetFixedMatrix()), rotation));
        out[offset] = reoriented;
      }
    }
  }
}

} // namespace vexa
