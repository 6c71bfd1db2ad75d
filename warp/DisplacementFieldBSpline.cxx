/*
 * Evaluates a displacement field, and on request its physical-space Jacobian, at continuous
 * indices by B-splines of order 1 to 3. Initialize must come first: it copies the grid geometry
 * and, for orders 2 and 3, prefilters the field into double coefficients, while order 1 reads the
 * field's own floats. Each evaluation asks Support for the indices and weights of every axis and
 * sums their tensor product in EvaluateFrom. Evaluation writes only to locals and the caller's
 * arrays, so threads can share one initialised object.
 */
#include "warp/DisplacementFieldBSpline.h"

#include "common/Exception.h"
#include "warp/BSplinePrefilter.h"

#include <itkMultiThreaderBase.h>

#include <cmath>
#include <functional>

namespace vexa
{

namespace
{

// Runs body for each index, in order on the calling thread when there is no threader or fewer than
// two items. With a threader the order is open, so body may write only to elements that belong to
// its own index.
void
ForEach(itk::MultiThreaderBase * threader, long count, const std::function<void(long)> & body)
{
  if (threader == nullptr || count < 2)
  {
    for (long i = 0; i < count; ++i)
    {
      body(i);
    }
    return;
  }
  threader->ParallelizeArray(
    0, static_cast<itk::SizeValueType>(count), [&body](itk::SizeValueType i) { body(static_cast<long>(i)); }, nullptr);
}

} // namespace

void
DisplacementFieldBSpline::Initialize(const DisplacementFieldType * field,
                                     unsigned int                  splineOrder,
                                     itk::MultiThreaderBase *      threader)
{
  if (field == nullptr)
  {
    vexaExceptionMacro("DisplacementFieldBSpline: no displacement field given");
  }
  if (splineOrder < 1 || splineOrder > 3)
  {
    vexaExceptionMacro("DisplacementFieldBSpline: spline order must be 1, 2 or 3, got " << splineOrder);
  }
  // Both checks come before this, so a rejected call leaves an earlier initialisation intact.
  this->Clear();
  m_Field = field;
  m_SplineOrder = splineOrder;
  const DisplacementFieldType::RegionType & region = field->GetBufferedRegion();
  // The image's physical-point-to-index matrix, formed as ImageBase forms it.
  DisplacementFieldType::DirectionType scale;
  for (unsigned int a = 0; a < 3; ++a)
  {
    scale[a][a] = field->GetSpacing()[a];
  }
  const DisplacementFieldType::DirectionType toIndex((field->GetDirection() * scale).GetInverse());
  for (unsigned int a = 0; a < 3; ++a)
  {
    m_Start[a] = region.GetIndex(a);
    m_Size[a] = static_cast<long>(region.GetSize(a));
    // The buffer's extent reaches half a voxel beyond the outer centres: start 0 and size 10 give
    // -0.5 to 9.5.
    m_StartContinuous[a] = static_cast<double>(m_Start[a]) - 0.5;
    m_EndContinuous[a] = static_cast<double>(m_Start[a] + m_Size[a] - 1) + 0.5;
    m_Spacing[a] = field->GetSpacing()[a];
    m_Origin[a] = field->GetOrigin()[a];
    for (unsigned int b = 0; b < 3; ++b)
    {
      m_Direction[a][b] = field->GetDirection()[a][b];
      m_PointToIndex[a][b] = toIndex[a][b];
    }
  }
  // Strides count voxels, not floats; EvaluateFrom multiplies by the three components.
  m_Stride[0] = 1;
  m_Stride[1] = m_Size[0];
  m_Stride[2] = m_Size[0] * m_Size[1];
  // Linear weights interpolate the samples directly, so no coefficients are needed. As a result,
  // later changes to the field's pixels show at order 1, while orders 2 and 3 keep the state of
  // this call.
  if (splineOrder == 1)
  {
    return;
  }

  const long   nx = m_Size[0];
  const long   ny = m_Size[1];
  const long   nz = m_Size[2];
  // Poles of the cubic (about -0.268) and quadratic (about -0.172) B-splines.
  const double pole = splineOrder == 3 ? std::sqrt(3.0) - 2.0 : std::sqrt(8.0) - 3.0;
  // The array starts uninitialised; the slice loop below fills all of it before the filters read
  // it.
  m_Coefficients.reset(new double[static_cast<std::size_t>(3 * nx * ny * nz)]);
  double *      c = m_Coefficients.get();
  const float * u = field->GetBufferPointer()->GetDataPointer();
  const long    slice = 3 * nx * ny;
  // Slice by slice, while the slice is in cache: the copy, the filter along x
  // (the three components of a voxel are the lanes) and along y (whole rows
  // are the lanes). A slice's y pass needs only that slice's x pass, so this
  // is the order of the per-axis passes over the volume. Then along z.
  ForEach(threader,
          nz,
          [&](long k)
          {
            double * plane = c + k * slice;
            for (long i = 0; i < slice; ++i)
            {
              plane[i] = static_cast<double>(u[k * slice + i]);
            }
            for (long j = 0; j < ny; ++j)
            {
              PrefilterBSplineLines(plane + 3 * j * nx, nx, 3, 3, pole);
            }
            PrefilterBSplineLines(plane, ny, 3 * nx, 3 * nx, pole);
          });
  // Each j owns one row of 3nx values in every slice, so the tasks do not overlap. This pass needs
  // all slices finished in x and y.
  ForEach(threader, ny, [&](long j) { PrefilterBSplineLines(c + 3 * j * nx, nz, slice, 3 * nx, pole); });
}

// Drops the field and the coefficients but keeps the copied geometry; Initialize has to run again
// before the next evaluation.
void
DisplacementFieldBSpline::Clear()
{
  m_Field = nullptr;
  m_Coefficients.reset();
}

// Finds the order + 1 grid points that act on x along one axis, with their value and derivative
// weights. Offsets are in voxels from the buffer's start, already folded back inside it. Entries
// beyond order stay unset.
void
DisplacementFieldBSpline::Support(unsigned int axis,
                                  double       x,
                                  long         offsets[4],
                                  double       weights[4],
                                  double       derivativeWeights[4]) const
{
  const unsigned int order = m_SplineOrder;
  // Odd orders count from the floor of x, even ones from the nearest index: x = 4.3 gives 3 to 6
  // for order 3, and x = 4.7 gives 4 to 6 for order 2.
  const float        halfOffset = (order & 1) ? 0.0f : 0.5f;
  long               index[4];
  long               first = static_cast<long>(std::floor(static_cast<float>(x) + halfOffset)) - order / 2;
  for (unsigned int k = 0; k <= order; ++k)
  {
    index[k] = first++;
  }

  // B-spline weights of the value, β_n(x − i), and of the derivative,
  // β_{n−1}(x − i + ½) − β_{n−1}(x − i − ½), at the support indices i.
  double w;
  double w1;
  double w2;
  double w3;
  switch (order)
  {
    case 1:
      w = x - static_cast<double>(index[0]);
      weights[1] = w;
      weights[0] = 1.0 - w;
      derivativeWeights[0] = -1.0;
      derivativeWeights[1] = 1.0;
      break;
    case 2:
      // w is the distance from the middle point. For x = 4.7 it is -0.3, giving weights 0.32, 0.66
      // and 0.02, and derivative weights -0.8, 0.6 and 0.2.
      w = x - static_cast<double>(index[1]);
      weights[1] = 0.75 - w * w;
      weights[2] = 0.5 * (w - weights[1] + 1.0);
      weights[0] = 1.0 - weights[1] - weights[2];
      w = x + 0.5 - static_cast<double>(index[1]);
      w1 = 1.0 - w;
      derivativeWeights[0] = 0.0 - w1;
      derivativeWeights[1] = w1 - w;
      derivativeWeights[2] = w;
      break;
    default:
      // w is the distance past the second point. For x = 4.3 it is 0.3, giving weights of about
      // 0.057, 0.590, 0.348 and 0.0045; taking one as the remainder keeps their sum at 1.
      w = x - static_cast<double>(index[1]);
      weights[3] = (1.0 / 6.0) * w * w * w;
      weights[0] = (1.0 / 6.0) + 0.5 * w * (w - 1.0) - weights[3];
      weights[2] = w + weights[0] - 2.0 * weights[3];
      weights[1] = 1.0 - weights[0] - weights[2] - weights[3];
      // The derivative uses quadratic weights at x + 0.5, here w = -0.2 for x = 4.3. Differences
      // of neighbours give -0.245, -0.465, 0.665 and 0.045, which sum to 0, so a constant field
      // has no gradient.
      w = x + 0.5 - static_cast<double>(index[2]);
      w2 = 0.75 - w * w;
      w3 = 0.5 * (w - w2 + 1.0);
      w1 = 1.0 - w2 - w3;
      derivativeWeights[0] = 0.0 - w1;
      derivativeWeights[1] = w1 - w2;
      derivativeWeights[2] = w2 - w3;
      derivativeWeights[3] = w3;
      break;
  }

  // Mirror boundaries. The final clamp only matters on axes shorter than the
  // support, where a single reflection still lands outside the buffer.
  const long start = m_Start[axis];
  const long end = m_Start[axis] + m_Size[axis] - 1;
  for (unsigned int k = 0; k <= order; ++k)
  {
    long i = index[k];
    // With one sample all points fall on it: the value weights sum to 1 and return it, the
    // derivative weights cancel to 0.
    if (m_Size[axis] == 1)
    {
      i = start;
    }
    else
    {
      // The reflection must match the mirror boundaries of the prefilter, or the spline would miss
      // the samples near the edges. On indices 0 to 9, -1 becomes 1 and 10 becomes 8.
      if (i < start)
      {
        i = start + (start - i);
      }
      if (i >= end)
      {
        i = end - (i - end);
      }
      // On indices 0 to 1, for example, 3 reflects to -1 and is clamped to 0.
      i = i < start ? start : (i > end ? end : i);
    }
    offsets[k] = (i - start) * m_Stride[axis];
  }
}

// Sums the tensor product over the support, for float samples or double coefficients alike.
// Without VWithJacobian the jacobian argument is not touched and may be null.
template<typename TCoefficient, bool VWithJacobian>
void
DisplacementFieldBSpline::EvaluateFrom(const TCoefficient *        coefficients,
                                       const ContinuousIndexType & index,
                                       double                      value[3],
                                       double                      jacobian[3][3]) const
{
  long   offsets[3][4];
  double weights[3][4];
  double derivativeWeights[3][4];
  for (unsigned int a = 0; a < 3; ++a)
  {
    this->Support(a, index[a], offsets[a], weights[a], derivativeWeights[a]);
  }

  // u_m = Σ_p w_p·c_m[p] and ∂u_m/∂i_k = Σ_p w'_{p,k}·c_m[p] over the support
  // points p (x fastest), each product of axis weights taken x, y, z in turn:
  // w_p = (wx·wy)·wz, w'_{p,0} = (dx·wy)·wz, w'_{p,1} = (wx·dy)·wz,
  // w'_{p,2} = (wx·wy)·dz. The (x, y) factors are formed once per column.
  const unsigned int points = m_SplineOrder + 1;
  // Only the leading points x points part is filled: 16 in-plane products at order 3, each reused
  // for the four z points.
  double             wxy[4][4];
  double             dxy[4][4];
  double             xdy[4][4];
  long               offsetXY[4][4];
  for (unsigned int b = 0; b < points; ++b)
  {
    for (unsigned int a = 0; a < points; ++a)
    {
      wxy[b][a] = weights[0][a] * weights[1][b];
      dxy[b][a] = derivativeWeights[0][a] * weights[1][b];
      xdy[b][a] = weights[0][a] * derivativeWeights[1][b];
      offsetXY[b][a] = offsets[0][a] + offsets[1][b];
    }
  }
  double sum[3] = { 0.0, 0.0, 0.0 };
  double gradient[3][3] = { { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 } };
  for (unsigned int c = 0; c < points; ++c)
  {
    const double wz = weights[2][c];
    const double dz = derivativeWeights[2][c];
    for (unsigned int b = 0; b < points; ++b)
    {
      for (unsigned int a = 0; a < points; ++a)
      {
        // Offsets count voxels, and the three components of a voxel lie side by side, hence the
        // factor 3.
        const TCoefficient * coefficient = coefficients + 3 * (offsetXY[b][a] + offsets[2][c]);
        const double         w = wxy[b][a] * wz;
        if (VWithJacobian)
        {
          const double g0 = dxy[b][a] * wz;
          const double g1 = xdy[b][a] * wz;
          const double g2 = wxy[b][a] * dz;
          for (unsigned int m = 0; m < 3; ++m)
          {
            const double cm = static_cast<double>(coefficient[m]);
            sum[m] += w * cm;
            gradient[m][0] += g0 * cm;
            gradient[m][1] += g1 * cm;
            gradient[m][2] += g2 * cm;
          }
        }
        else
        {
          for (unsigned int m = 0; m < 3; ++m)
          {
            sum[m] += w * static_cast<double>(coefficient[m]);
          }
        }
      }
    }
  }
  for (unsigned int m = 0; m < 3; ++m)
  {
    value[m] = sum[m];
  }
  // A slope of 0.5 per voxel at spacing 2 becomes 0.25 per physical unit. Using the direction
  // matrix itself for the turn relies on its being orthonormal, where the inverse is the
  // transpose. The result is the derivative of the displacement alone, without the identity of x +
  // u.
  if (VWithJacobian)
  {
    // Index-space derivatives divided by the spacing, then turned from the
    // grid axes into physical axes: J[m][i] = Σ_j D[i][j]·g[m][j] / s_j.
    for (unsigned int m = 0; m < 3; ++m)
    {
      double local[3];
      for (unsigned int k = 0; k < 3; ++k)
      {
        local[k] = gradient[m][k] / m_Spacing[k];
      }
      for (unsigned int i = 0; i < 3; ++i)
      {
        double physical = 0.0;
        for (unsigned int j = 0; j < 3; ++j)
        {
          physical += m_Direction[i][j] * local[j];
        }
        jacobian[m][i] = physical;
      }
    }
  }
}

void
DisplacementFieldBSpline::Evaluate(const ContinuousIndexType & index, double value[3]) const
{
  // Order 1 has no coefficient array, so the field's own buffer serves as the coefficients.
  if (m_SplineOrder == 1)
  {
    this->EvaluateFrom<float, false>(m_Field->GetBufferPointer()->GetDataPointer(), index, value, nullptr);
  }
  else
  {
    this->EvaluateFrom<double, false>(m_Coefficients.get(), index, value, nullptr);
  }
}

void
DisplacementFieldBSpline::EvaluateWithJacobian(const ContinuousIndexType & index,
                                               double                      value[3],
                                               double                      jacobian[3][3]) const
{
  // The same choice of source as in Evaluate, so both methods give the same value at the same
  // index.
  if (m_SplineOrder == 1)
  {
    this->EvaluateFrom<float, true>(m_Field->GetBufferPointer()->GetDataPointer(), index, value, jacobian);
  }
  else
  {
    this->EvaluateFrom<double, true>(m_Coefficients.get(), index, value, jacobian);
  }
}

} // namespace vexa
