/*
 * Warps a diffusion tensor volume: each output voxel x takes the tensor at q = x + u(x), turns it
 * by the rotation in the inverse field's Jacobian at q, and fades it towards an isotropic tensor
 * where that Jacobian shows expansion. GenerateData checks the fields and settles which inverse to
 * use, then lets the superclass run the allocation, the spline setup, the threaded loop and the
 * cleanup in that order. The inverse and its spline are shared by the threads, which only read
 * them.
 */
#include "kelvane/DTImageDestructiveWarpFilter.h"

#include "common/GridCheck.h"
#include "dti/DTImageInterpolator.h"
#include "dti/ITKErrorMacro.h"
#include "dti/TensorPixelContainer.h"
#include "warp/DisplacementFieldBSpline.h"

#include <itkIterativeInverseDisplacementFieldImageFilter.h>

#include <algorithm>
#include <cmath>

namespace vexa
{

DTImageDestructiveWarpFilter::DTImageDestructiveWarpFilter()
  : m_InverseSpline(new DisplacementFieldBSpline)
{
  // With dynamic threading on, the superclass calls DynamicThreadedGenerateData with regions of
  // its own choosing, so that method must not depend on how the volume is split.
  this->DynamicMultiThreadingOn();
}

DTImageDestructiveWarpFilter::~DTImageDestructiveWarpFilter() = default;

// The field is a plain member and not a pipeline input, so Modified() is what makes the next
// Update() run again. Editing the field's pixels in place does not have that effect.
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

// The superclass throws when the required input is missing. Skipping it lets such an update reach
// GenerateData, which then returns without producing a volume.
void
DTImageDestructiveWarpFilter::VerifyPreconditions() ITKv5_CONST
{
  if (this->GetInput() != nullptr)
  {
    Superclass::VerifyPreconditions();
  }
}

// A displaced point q can lie anywhere in the volume, so a part of the input is not enough even
// for a small output region.
void
DTImageDestructiveWarpFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<TensorImageType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

// The threaded loop uses one offset for both the output and the deformation field, which holds
// only while the output buffer covers the whole grid.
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
  const DisplacementFieldType * fields[2] = { m_DeformationField, m_InverseDeformationField };
  const char *                  names[2] = { "Deformation field", "Inverse deformation field" };
  for (unsigned int f = 0; f < 2; ++f)
  {
    if (fields[f] && !SameGrid(fields[f], input))
    {
      vexaITKErrorMacro(<< names[f] << " on grid " << DescribeGrid(fields[f])
                        << " does not match the tensor volume on grid " << DescribeGrid(input));
    }
    // The loop reads the field through its raw buffer pointer, so a field with only part of its
    // grid in memory would be read at wrong offsets or beyond its end.
    if (fields[f] && fields[f]->GetBufferedRegion() != fields[f]->GetLargestPossibleRegion())
    {
      vexaITKErrorMacro(<< names[f] << " holds no pixel data for its grid " << DescribeGrid(fields[f]));
    }
  }
  // An inverse supplied by the caller takes precedence; otherwise one is computed for this run
  // only and is not stored in m_InverseDeformationField.
  m_ActiveInverse = m_InverseDeformationField;
  if (!m_ActiveInverse)
  {
    using InverterType =
      itk::IterativeInverseDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
    auto inverter = InverterType::New();
    inverter->SetInput(m_DeformationField);
    // The inversion is approximate: it stops after at most 50 iterations, or earlier once the
    // error falls below 0.01.
    inverter->SetNumberOfIterations(50);
    inverter->SetStopValue(0.01);
    inverter->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
    inverter->Update();
    m_ActiveInverse = inverter->GetOutput();
    // Detaches the field from the inverter, which goes out of scope at the end of this block.
    m_ActiveInverse->DisconnectPipeline();
  }
  // The active inverse is released on failure as well as on success, so no field from this run is
  // carried into the next.
  try
  {
    Superclass::GenerateData();
  }
  catch (...)
  {
    m_ActiveInverse = nullptr;
    throw;
  }
  m_ActiveInverse = nullptr;
}

void
DTImageDestructiveWarpFilter::AllocateOutputs()
{
  TensorImageType * output = this->GetOutput();
  output->SetBufferedRegion(output->GetRequestedRegion());
  TensorPixelContainer::AllocateImage(output, this->GetNumberOfWorkUnits());
}

// The spline is prepared once, before the workers start, and with the filter's own limit on work
// units.
void
DTImageDestructiveWarpFilter::BeforeThreadedGenerateData()
{
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  m_InverseSpline->Initialize(m_ActiveInverse, 2, this->GetMultiThreader());
}

void
DTImageDestructiveWarpFilter::AfterThreadedGenerateData()
{
  m_InverseSpline->Clear();
}

void
DTImageDestructiveWarpFilter::DynamicThreadedGenerateData(const OutputImageRegionType & region)
{
  using PointType = DisplacementFieldBSpline::PointType;
  using VectorType = DisplacementFieldType::PixelType;

  const DisplacementFieldBSpline & v = *m_InverseSpline;
  const TensorImageType *          input = this->GetInput();
  DTImageInterpolator              interpolator;
  interpolator.SetInputImage(input);
  TensorImageType *     output = this->GetOutput();
  DiffusionTensor *     out = output->GetBufferPointer();
  const VectorType *    u = m_DeformationField->GetBufferPointer();
  const auto &          buffered = output->GetBufferedRegion();
  const long            nx = static_cast<long>(buffered.GetSize(0));
  const long            ny = static_cast<long>(buffered.GetSize(1));
  const DiffusionTensor tiny;
  // Z = 1/√scale, in single precision (0.91287 for the scale 1.2).
  const float expansionFactor = 1.0f / std::sqrt(static_cast<float>(m_ExpansionScale));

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
        // Linear position with x running fastest. For a 10 by 20 slice and a buffer starting at 0,
        // index (3, 2, 1) gives (1 * 20 + 2) * 10 + 3 = 223.
        const long offset =
          ((k - buffered.GetIndex(2)) * ny + (j - buffered.GetIndex(1))) * nx + (i - buffered.GetIndex(0));
        PointType x;
        input->TransformIndexToPhysicalPoint(index, x);
        PointType q;
        for (unsigned int m = 0; m < 3; ++m)
        {
          q[m] = x[m] + u[offset][m];
        }
        const auto cq = v.ToContinuousIndex(q);
        // Outside the inverse field there is no Jacobian to evaluate. The voxel gets a default
        // tensor, since the fresh buffer needs a value at each position.
        if (!v.IsInsideBuffer(cq))
        {
          out[offset] = tiny;
          continue;
        }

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
          // The spline yields the gradient of the displacement; adding the identity turns it into
          // the Jacobian of the mapping itself.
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
        // Where the mapping is almost a pure shift the sampled tensor is kept as it is, which
        // saves the decompositions. Three diagonal strains of 0.005 have norm 0.0087 and take this
        // path.
        if (FrobeniusNorm(strain) < 0.01)
        {
          out[offset] = tensor;
          continue;
        }

        // T = Rᵀ·D(q)·R with R = U·Vᵀ from J = U·Σ·Vᵀ;
        // w = exp(−½·(max(det J, 1) − 1)·Z), P = (∛(2·det T) + 1e-10)·I,
        // D' = P if w < 0.01, T if w > 0.99, else exp(w·log T + (1 − w)·log P).
        const float    expansion = QRDeterminant(jacobian);
        const Matrix3f rotation = PolarRotation(jacobian);
        const Matrix3f reoriented = Multiply(MultiplyTransposed(rotation, tensor.GetFixedMatrix()), rotation);
        // Compression gives a determinant below 1, which the maximum lifts to 1, so the weight is
        // 1 and nothing fades. With the factor 0.91287, a doubled volume gives exp(-0.456), about
        // 0.63; the weight passes 0.99 below a determinant of about 1.022 and drops under 0.01
        // above about 11.1.
        const float    weight = std::exp(-0.5f * (std::max(expansion, 1.0f) - 1.0f) * expansionFactor);
        // The small addend keeps the isotropic value positive when the determinant is zero, so
        // that its logarithm exists in the blend.
        const double   isotropic = std::pow(2.0 * static_cast<double>(QRDeterminant(reoriented)), 1.0 / 3.0) + 1e-10;
        Matrix3f       partner(0.0f);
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
          // Only the middle range needs the matrix logarithms. The two weights add up to 1, so the
          // blend moves continuously from the turned tensor to the isotropic one.
          const Matrix3f pair[2] = { reoriented, partner };
          const float    weights[2] = { weight, 1.0f - weight };
          blended = LogEuclideanMean(pair, weights, 2);
        }
        DiffusionTensor result;
        result.SetMatrix(blended);
        out[offset] = result;
      }
    }
  }
}

} // namespace vexa
