#include "warp/InverseDeformationFilter.h"

#include "common/Exception.h"
#include "common/GridCheck.h"
#include "warp/DisplacementFieldBSpline.h"

#include <vnl/algo/vnl_netlib.h>

#include <cfloat>
#include <cmath>

namespace vexa
{

namespace
{

// x solving J·x = r through J = U·Σ·Vᵀ: x = V·Σ⁺·Uᵀ·r, where a zero singular
// value contributes nothing. The same LINPACK routine and the same sums as
// vnl_svd<double>(J, 0).solve(r).
void
SolveBySVD(const double jacobian[3][3], const double r[3], double x[3])
{
  double     a[9];
  double     s[3] = { 0.0, 0.0, 0.0 };
  double     e[3] = { 0.0, 0.0, 0.0 };
  double     u[9] = { 0.0 };
  double     v[9] = { 0.0 };
  double     work[3] = { 0.0, 0.0, 0.0 };
  const long n = 3;
  const long job = 21;
  long       info = 0;
  for (unsigned int c = 0; c < 3; ++c)
  {
    for (unsigned int row = 0; row < 3; ++row)
    {
      a[3 * c + row] = jacobian[row][c];
    }
  }
  v3p_netlib_dsvdc_(a, &n, &n, &n, s, e, u, &n, v, &n, work, &job, &info);

  // U(i, k) = u[3k + i], V(i, k) = v[3k + i].
  double y[3];
  for (unsigned int k = 0; k < 3; ++k)
  {
    double sum = 0.0;
    for (unsigned int i = 0; i < 3; ++i)
    {
      sum += u[3 * k + i] * r[i];
    }
    const double weight = std::abs(s[k]);
    y[k] = weight != 0.0 ? sum / weight : 0.0;
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    double sum = 0.0;
    for (unsigned int k = 0; k < 3; ++k)
    {
      sum += v[3 * k + i] * y[k];
    }
    x[i] = sum;
  }
}

} // namespace

InverseDeformationFilter::InverseDeformationFilter()
  : m_Spline(new DisplacementFieldBSpline)
{
  this->DynamicMultiThreadingOn();
}

InverseDeformationFilter::~InverseDeformationFilter() = default;

void
InverseDeformationFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<DisplacementFieldType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
InverseDeformationFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

void
InverseDeformationFilter::GenerateData()
{
  const DisplacementFieldType * input = this->GetInput();
  if (m_MaskImage)
  {
    // The mask is read at the field's voxel indices, so it has to share the
    // field's grid exactly.
    if (m_MaskImage->GetLargestPossibleRegion().GetSize() != input->GetLargestPossibleRegion().GetSize())
    {
      vexaExceptionMacro("Input def and mask size mismatch: deformation field " << DescribeGrid(input) << "; mask "
                                                                                << DescribeGrid(m_MaskImage));
    }
    if (!SameGrid(input, m_MaskImage))
    {
      vexaExceptionMacro("Input def and mask grid mismatch: deformation field " << DescribeGrid(input) << "; mask "
                                                                                << DescribeGrid(m_MaskImage));
    }
    if (!HoldsPixelData(m_MaskImage))
    {
      vexaExceptionMacro("Mask of the field inversion holds no pixel data for its grid " << DescribeGrid(m_MaskImage));
    }
  }
  if (!(m_MaximumLength >= 0.0))
  {
    vexaExceptionMacro("Maximum inverse displacement length must not be negative, got " << m_MaximumLength);
  }
  Superclass::GenerateData();
}

void
InverseDeformationFilter::BeforeThreadedGenerateData()
{
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  m_Spline->Initialize(this->GetInput(), 3, this->GetMultiThreader());
}

void
InverseDeformationFilter::AfterThreadedGenerateData()
{
  m_Spline->Clear();
}

void
InverseDeformationFilter::DynamicThreadedGenerateData(const OutputImageRegionType & region)
{
  using PointType = DisplacementFieldBSpline::PointType;
  using ContinuousIndexType = DisplacementFieldBSpline::ContinuousIndexType;
  using VectorType = DisplacementFieldType::PixelType;

  const DisplacementFieldBSpline & u = *m_Spline;
  DisplacementFieldType *          output = this->GetOutput();
  VectorType *                     out = output->GetBufferPointer();
  const unsigned char *            mask = m_MaskImage ? m_MaskImage->GetBufferPointer() : nullptr;
  const auto &                     buffered = output->GetBufferedRegion();
  const long                       nx = static_cast<long>(buffered.GetSize(0));
  const long                       ny = static_cast<long>(buffered.GetSize(1));
  const double                     tolerance2 = m_Tolerance * m_Tolerance;
  const int                        iterations = m_Iterations;
  const double                     maximumLength = m_MaximumLength;
  VectorType                       zero;
  zero.Fill(0.0f);

  DisplacementFieldType::IndexType index;
  const auto &                     start = region.GetIndex();
  const auto &                     size = region.GetSize();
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
        if (mask && mask[offset] == 0)
        {
          out[offset] = zero;
          continue;
        }
        PointType x;
        output->TransformIndexToPhysicalPoint(index, x);
        const ContinuousIndexType cx = u.ToContinuousIndex(x);
        if (!u.IsInsideBuffer(cx))
        {
          out[offset] = zero;
          continue;
        }

        // Start from y = x − u(x), or from x itself when that leaves the field.
        double ux[3];
        u.Evaluate(cx, ux);
        PointType y;
        for (unsigned int m = 0; m < 3; ++m)
        {
          y[m] = x[m] - ux[m];
        }
        if (!u.IsInsideBuffer(u.ToContinuousIndex(y)))
        {
          y = x;
        }

        // Damped Newton on r(y) = y + u(y) − x with J = I + ∇u(y): the full
        // step y ← y − J⁻¹r, or, when it did not lower |r|², a backtrack
        // y ← B − D·d from the best point B with a factor from the slope E.
        PointType best = y;
        double    damping = 1.0;
        double    bestResidual = DBL_MAX;
        double    slope = 0.0;
        double    d[3] = { 0.0, 0.0, 0.0 };
        bool      converged = false;
        for (int l = 0; l < iterations; ++l)
        {
          const ContinuousIndexType cy = u.ToContinuousIndex(y);
          if (!u.IsInsideBuffer(cy))
          {
            break;
          }
          double uy[3];
          double jacobian[3][3];
          u.EvaluateWithJacobian(cy, uy, jacobian);
          double r[3];
          double gradientNorm2 = 0.0;
          for (unsigned int m = 0; m < 3; ++m)
          {
            for (unsigned int c = 0; c < 3; ++c)
            {
              gradientNorm2 += jacobian[m][c] * jacobian[m][c];
            }
            jacobian[m][m] += 1.0;
            r[m] = uy[m] + y[m] - x[m];
          }
          const double s = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
          if (bestResidual > s || damping < 1.0)
          {
            // With G = ∇u, |d| = |J⁻¹r| ≤ |r| / (1 − ‖G‖_F). When that bound is
            // well inside the tolerance (and J far from singular) the solve
            // could only confirm convergence, so it is skipped: the outcome
            // is the same, and most voxels of a smooth field end here.
            const double g = std::sqrt(gradientNorm2);
            if (g < 0.5 && s < 0.98 * tolerance2 * (1.0 - g) * (1.0 - g))
            {
              converged = true;
              break;
            }
            SolveBySVD(jacobian, r, d);
            if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < tolerance2 && s < tolerance2)
            {
              converged = true;
              break;
            }
            best = y;
            bestResidual = s;
            slope = 2.0 * (jacobian[0][0] * r[0] * d[0] + jacobian[1][1] * r[1] * d[1] + jacobian[2][2] * r[2] * d[2]);
            for (unsigned int m = 0; m < 3; ++m)
            {
              y[m] -= d[m];
            }
            damping = 1.0;
          }
          else
          {
            double t = (s - bestResidual - slope) * (-0.5 * slope);
            t = t < 0.1 ? 0.1 : (t > 0.5 ? 0.5 : t);
            damping *= t;
            for (unsigned int m = 0; m < 3; ++m)
            {
              y[m] = best[m] - damping * d[m];
            }
          }
        }
        // Leaving the field or running out of iterations falls back to the
        // last accepted point.
        if (!converged)
        {
          y = best;
        }

        VectorType v;
        for (unsigned int m = 0; m < 3; ++m)
        {
          const float c = static_cast<float>(y[m] - x[m]);
          v[m] = std::isfinite(c) ? c : 0.0f;
        }
        const double length = std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] +
                                        static_cast<double>(v[2]) * v[2]);
        if (length > maximumLength)
        {
          const double scale = maximumLength / length;
          for (unsigned int m = 0; m < 3; ++m)
          {
            v[m] = static_cast<float>(v[m] * scale);
          }
        }
        out[offset] = v;
      }
    }
  }
}

} // namespace vexa
