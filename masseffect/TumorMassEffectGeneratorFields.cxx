// Accumulation of the load steps of TumorMassEffectGenerator: rasterising
// nodal values into voxels, composing and inverting displacement fields,
// rebuilding the simulation mesh at the new node positions and warping labels
// through the result.
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/ImageOnGrid.h"
#include "common/ImageSmoothing.h"
#include "fem/MeshGeneration.h"
#include "warp/VectorBlurImageFilter.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVectorLinearInterpolateImageFunction.h>
#include <itkWarpImageFilter.h>
#include <itkWarpVectorImageFilter.h>

#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace vexa
{

namespace
{

using FieldInterpolatorType = itk::VectorLinearInterpolateImageFunction<DisplacementFieldType, double>;

bool
HasAxisAlignedDirection(const itk::ImageBase<3> * image)
{
  const auto & D = image->GetDirection();
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      if (D(r, c) != (r == c ? 1.0 : 0.0))
      {
        return false;
      }
    }
  }
  return true;
}

// Accumulates, for every voxel of the label grid whose label is not 0, the
// barycentric interpolations sum_k lambda_k v_k of the elements that contain
// it (all lambda_k >= -0.01) into `values` (K per voxel) and sum_k lambda_k
// into `weights`. Each element visits its node box widened by 5 voxels.
//
// Lock-free and independent of the thread count: the volume is cut into
// z-slabs, each slab is one task, and a task walks the elements whose box
// meets its slab in ascending element order, writing only its own voxels. Every
// voxel therefore receives its contributions in element order.
template<unsigned int K>
void
RasterizeNodalValues(const LinearTetrahedralMesh * mesh,
                     const LabelImageType *        labels,
                     const float *                 nodalValues,
                     float *                       values,
                     float *                       weights,
                     unsigned int                  threads)
{
  const auto         region = labels->GetLargestPossibleRegion();
  const auto         size = region.GetSize();
  const auto         start = region.GetIndex();
  const long         sx = static_cast<long>(size[0]), sy = static_cast<long>(size[1]), sz = static_cast<long>(size[2]);
  const unsigned int cells = mesh->GetNumberOfElements();
  const unsigned char * labelData = labels->GetBufferPointer();

  // Node boxes, widened and clamped; empty boxes have zmin > zmax.
  std::vector<long> boxes(6 * std::size_t(cells), 0);
  for (unsigned int e = 0; e < cells; ++e)
  {
    long * box = &boxes[6 * std::size_t(e)];
    if (!mesh->IsTetrahedron(e))
    {
      box[4] = 1;
      box[5] = 0;
      continue;
    }
    long                 low[3] = { sx - 1, sy - 1, sz - 1 };
    long                 high[3] = { 0, 0, 0 };
    const unsigned int * ids = mesh->GetElementNodeIds(e);
    for (unsigned int a = 0; a < 4; ++a)
    {
      const double *                  x = mesh->GetNodeCoordinates(ids[a]);
      itk::Point<double, 3>           p;
      itk::ContinuousIndex<double, 3> c;
      p[0] = x[0];
      p[1] = x[1];
      p[2] = x[2];
      labels->TransformPhysicalPointToContinuousIndex(p, c);
      for (unsigned int k = 0; k < 3; ++k)
      {
        const long nearest = static_cast<long>(std::floor(c[k] + 0.5)) - start[k];
        low[k] = std::min(low[k], nearest);
        high[k] = std::max(high[k], nearest);
      }
    }
    const long limit[3] = { sx - 1, sy - 1, sz - 1 };
    for (unsigned int k = 0; k < 3; ++k)
    {
      box[2 * k] = std::min(std::max(low[k] - 5, 0L), limit[k]);
      box[2 * k + 1] = std::min(std::max(high[k] + 5, 0L), limit[k]);
    }
  }

  // Slab lists in ascending element order.
  const long               slabThickness = 4;
  const long               slabs = (sz + slabThickness - 1) / slabThickness;
  std::vector<std::size_t> slabStart(slabs + 1, 0);
  for (unsigned int e = 0; e < cells; ++e)
  {
    const long * box = &boxes[6 * std::size_t(e)];
    if (box[4] > box[5])
    {
      continue;
    }
    for (long s = box[4] / slabThickness; s <= box[5] / slabThickness; ++s)
    {
      ++slabStart[s + 1];
    }
  }
  for (long s = 0; s < slabs; ++s)
  {
    slabStart[s + 1] += slabStart[s];
  }
  std::vector<unsigned int> slabElements(slabStart[slabs]);
  {
    std::vector<std::size_t> fill(slabStart.begin(), slabStart.end() - 1);
    for (unsigned int e = 0; e < cells; ++e)
    {
      const long * box = &boxes[6 * std::size_t(e)];
      if (box[4] > box[5])
      {
        continue;
      }
      for (long s = box[4] / slabThickness; s <= box[5] / slabThickness; ++s)
      {
        slabElements[fill[s]++] = e;
      }
    }
  }

  // Physical coordinates per axis when the grid is axis-aligned (then a
  // voxel's position is origin + spacing * index along each axis separately).
  const bool          axisAligned = HasAxisAlignedDirection(labels);
  std::vector<double> axis[3];
  for (unsigned int k = 0; k < 3; ++k)
  {
    axis[k].resize(size[k]);
    for (unsigned long i = 0; i < size[k]; ++i)
    {
      LabelImageType::IndexType index = start;
      index[k] += static_cast<long>(i);
      itk::Point<double, 3> p;
      labels->TransformIndexToPhysicalPoint(index, p);
      axis[k][i] = p[k];
    }
  }

  std::atomic<long> nextSlab(0);
  ParallelFor(
    threads,
    0,
    threads,
    [&](std::size_t, std::size_t, unsigned int)
    {
      for (long s = nextSlab++; s < slabs; s = nextSlab++)
      {
        const long zFirst = s * slabThickness;
        const long zLast = std::min(zFirst + slabThickness, sz) - 1;
        for (std::size_t l = slabStart[s]; l < slabStart[s + 1]; ++l)
        {
          const unsigned int   e = slabElements[l];
          const long *         box = &boxes[6 * std::size_t(e)];
          const float *        A = mesh->GetElementMatrixData(e);
          const unsigned int * ids = mesh->GetElementNodeIds(e);
          const float *        v[4];
          for (unsigned int a = 0; a < 4; ++a)
          {
            v[a] = nodalValues + std::size_t(K) * ids[a];
          }
          for (long z = std::max(box[4], zFirst); z <= std::min(box[5], zLast); ++z)
          {
            for (long y = box[2]; y <= box[3]; ++y)
            {
              long  xFirst = box[0], xLast = box[1];
              float py = 0, pz = 0;
              if (axisAligned)
              {
                py = static_cast<float>(axis[1][y]);
                pz = static_cast<float>(axis[2][z]);
                // lambda_j(x) = alpha_j + beta_j px is affine along the row:
                // restrict the row to where every lambda_j can reach -0.01,
                // with a margin well above float rounding, then test exactly.
                for (unsigned int j = 0; j < 4 && xFirst <= xLast; ++j)
                {
                  const double alpha = double(A[4 * j + 1]) * py + double(A[4 * j + 2]) * pz + double(A[4 * j + 3]);
                  const double beta = double(A[4 * j + 0]);
                  const double scale =
                    std::fabs(double(A[4 * j + 1]) * py) + std::fabs(double(A[4 * j + 2]) * pz) +
                    std::fabs(double(A[4 * j + 3])) +
                    std::fabs(beta) * std::max(std::fabs(axis[0][xFirst]), std::fabs(axis[0][xLast]));
                  const double threshold = -0.01 - 1e-6 * scale - 1e-6;
                  const double h = axis[0].size() > 1 ? axis[0][1] - axis[0][0] : 1.0;
                  if (std::fabs(beta * h) < 1e-12)
                  {
                    if (alpha < threshold)
                    {
                      xFirst = xLast + 1;
                    }
                    continue;
                  }
                  // alpha + beta (x0 + h i) >= threshold
                  const double bound = (threshold - alpha - beta * axis[0][0]) / (beta * h);
                  if (beta * h > 0)
                  {
                    xFirst = std::max(xFirst, static_cast<long>(std::floor(bound)) - 1);
                  }
                  else
                  {
                    xLast = std::min(xLast, static_cast<long>(std::ceil(bound)) + 1);
                  }
                }
              }
              for (long x = xFirst; x <= xLast; ++x)
              {
                const std::size_t voxel = std::size_t(x) + std::size_t(sx) * (std::size_t(y) + std::size_t(sy) * z);
                if (labelData[voxel] == 0)
                {
                  continue;
                }
                float px;
                if (axisAligned)
                {
                  px = static_cast<float>(axis[0][x]);
                }
                else
                {
                  LabelImageType::IndexType index = { { start[0] + x, start[1] + y, start[2] + z } };
                  itk::Point<double, 3>     p;
                  labels->TransformIndexToPhysicalPoint(index, p);
                  px = static_cast<float>(p[0]);
                  py = static_cast<float>(p[1]);
                  pz = static_cast<float>(p[2]);
                }
                // lambda = A (px, py, pz, 1)^T
                float lambda[4];
                float smallest = 1.0f;
                for (unsigned int j = 0; j < 4; ++j)
                {
                  lambda[j] = A[4 * j + 0] * px + A[4 * j + 1] * py + A[4 * j + 2] * pz + A[4 * j + 3];
                  smallest = j == 0 ? lambda[0] : std::min(smallest, lambda[j]);
                }
                if (smallest < -0.01f)
                {
                  continue;
                }
                float * out = values + std::size_t(K) * voxel;
                for (unsigned int k = 0; k < K; ++k)
                {
                  out[k] += lambda[0] * v[0][k] + lambda[1] * v[1][k] + lambda[2] * v[2][k] + lambda[3] * v[3][k];
                }
                weights[voxel] += lambda[0] + lambda[1] + lambda[2] + lambda[3];
              }
            }
          }
        }
      }
    });
}

} // namespace

void
TumorMassEffectGenerator::RasterizeDisplacement(DisplacementFieldType * field)
{
  DisplacementFieldType::PixelType zero;
  zero.Fill(0.0f);
  field->FillBuffer(zero);
  FloatImageType::Pointer weights = NewImageOnGrid<FloatImageType>(m_LabelImage, true);

  const std::size_t voxels = m_LabelImage->GetLargestPossibleRegion().GetNumberOfPixels();
  float *           values = field->GetBufferPointer()->GetDataPointer();
  float *           w = weights->GetBufferPointer();
  RasterizeNodalValues<3>(
    m_SimulationMesh.get(), m_LabelImage, m_Displacement.data_block(), values, w, this->ResolveThreads());

  const unsigned char * labels = m_LabelImage->GetBufferPointer();
  ParallelFor(this->ResolveThreads(),
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  if (labels[v] != 0 && w[v] >= 1e-20f)
                  {
                    for (unsigned int k = 0; k < 3; ++k)
                    {
                      values[3 * v + k] /= w[v];
                    }
                  }
                }
              });
}

FloatImageType::Pointer
TumorMassEffectGenerator::RasterizeConcentration(const VectorType & nodalValues, float variance)
{
  FloatImageType::Pointer image = NewImageOnGrid<FloatImageType>(m_LabelImage, true);
  FloatImageType::Pointer weights = NewImageOnGrid<FloatImageType>(m_LabelImage, true);
  if (nodalValues.size() != this->GetNumberOfSimulationNodes())
  {
    throw std::runtime_error("[TumorMassEffectGenerator::RasterizeConcentration] Invalid vector input");
  }
  const std::size_t voxels = m_LabelImage->GetLargestPossibleRegion().GetNumberOfPixels();
  float *           values = image->GetBufferPointer();
  float *           w = weights->GetBufferPointer();
  RasterizeNodalValues<1>(
    m_SimulationMesh.get(), m_LabelImage, nodalValues.data_block(), values, w, this->ResolveThreads());
  ParallelFor(this->ResolveThreads(),
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  if (w[v] >= 1e-10f)
                  {
                    values[v] = std::max(values[v] / w[v], 0.0f);
                  }
                }
              });
  weights = nullptr;
  if (variance > 0)
  {
    image = SmoothImage(image, variance);
  }
  return image;
}

DisplacementFieldType::Pointer
TumorMassEffectGenerator::ComposeDisplacementFields(const DisplacementFieldType * a, const DisplacementFieldType * b)
{
  using PixelType = DisplacementFieldType::PixelType;
  // P(x) = x + a(x); W(x) = P(x + b(x)), +inf where x + b(x) leaves the image;
  // c(x) = W(x) - x.
  DisplacementFieldType::Pointer positions = NewImageOnGrid<DisplacementFieldType>(a);
  const auto                     region = a->GetLargestPossibleRegion();
  const auto                     size = region.GetSize();
  const std::size_t              voxels = region.GetNumberOfPixels();
  // Voxel-independent loops over z-planes, on the threads ITK would use.
  const unsigned int threads = std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  auto               forEachVoxel = [&](const itk::ImageBase<3> * grid, auto && body)
  {
    ParallelFor(threads,
                0,
                size[2],
                [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
                {
                  for (std::size_t z = zBegin; z < zEnd; ++z)
                  {
                    for (std::size_t y = 0; y < size[1]; ++y)
                    {
                      for (std::size_t x = 0; x < size[0]; ++x)
                      {
                        itk::Index<3> index = {
                          { region.GetIndex(0) + long(x), region.GetIndex(1) + long(y), region.GetIndex(2) + long(z) }
                        };
                        itk::Point<double, 3> p;
                        grid->TransformIndexToPhysicalPoint(index, p);
                        body(x + size[0] * (y + size[1] * z), p);
                      }
                    }
                  }
                });
  };
  {
    const PixelType * in = a->GetBufferPointer();
    PixelType *       out = positions->GetBufferPointer();
    forEachVoxel(a,
                 [&](std::size_t v, const itk::Point<double, 3> & x)
                 {
                   for (unsigned int k = 0; k < 3; ++k)
                   {
                     out[v][k] = static_cast<float>(x[k] + in[v][k]);
                   }
                 });
  }

  using WarpType = itk::WarpVectorImageFilter<DisplacementFieldType, DisplacementFieldType, DisplacementFieldType>;
  WarpType::Pointer warp = WarpType::New();
  warp->SetInput(positions);
  warp->SetDisplacementField(b);
  PixelType padding;
  padding.Fill(std::numeric_limits<float>::infinity());
  warp->SetEdgePaddingValue(padding);
  warp->SetOutputSpacing(positions->GetSpacing());
  warp->SetOutputOrigin(positions->GetOrigin());
  warp->SetOutputDirection(positions->GetDirection());
  warp->Update();
  DisplacementFieldType::Pointer result = warp->GetOutput();
  result->DisconnectPipeline();
  positions = nullptr;

  PixelType * w = result->GetBufferPointer();
  forEachVoxel(result,
               [&](std::size_t v, const itk::Point<double, 3> & x)
               {
                 bool outside = false;
                 for (unsigned int k = 0; k < 3; ++k)
                 {
                   outside = outside || std::isinf(w[v][k]);
                 }
                 for (unsigned int k = 0; k < 3; ++k)
                 {
                   w[v][k] = outside ? 0.0f : static_cast<float>(w[v][k] - x[k]);
                 }
               });
  (void)voxels;
  return result;
}

DisplacementFieldType::Pointer
TumorMassEffectGenerator::InvertDisplacementField(const DisplacementFieldType * field,
                                                  unsigned int                  iterations,
                                                  double                        stopValue,
                                                  unsigned int                  threads)
{
  using PixelType = DisplacementFieldType::PixelType;
  using PointType = itk::Point<double, 3>;
  // ITK's iterative inversion: from the first guess -u(x - u(x)) (the negated
  // field warped by itself), each voxel searches the six axis neighbours of
  // its current point at a step that halves whenever no neighbour improves,
  // minimising |p + u(p) - x|, until the error drops below the stop value.
  //
  // ITK's loop carries the best error from one voxel to the next when a
  // voxel's first point lies outside the field. Voxels are therefore split
  // into contiguous chunks that run in parallel from their first voxel with an
  // inside first point; the leading voxels of each chunk, which depend on the
  // previous chunk's last error, are done afterwards in chunk order.
  DisplacementFieldType::Pointer negated = NewImageOnGrid<DisplacementFieldType>(field);
  {
    const std::size_t voxels = field->GetLargestPossibleRegion().GetNumberOfPixels();
    const PixelType * in = field->GetBufferPointer();
    PixelType *       out = negated->GetBufferPointer();
    for (std::size_t v = 0; v < voxels; ++v)
    {
      out[v] = -in[v];
    }
  }
  using WarpType = itk::WarpVectorImageFilter<DisplacementFieldType, DisplacementFieldType, DisplacementFieldType>;
  WarpType::Pointer warp = WarpType::New();
  warp->SetInput(negated);
  warp->SetInterpolator(FieldInterpolatorType::New());
  warp->SetOutputOrigin(field->GetOrigin());
  warp->SetOutputSpacing(field->GetSpacing());
  warp->SetOutputDirection(field->GetDirection());
  warp->SetDisplacementField(negated);
  warp->Update();
  DisplacementFieldType::Pointer output = warp->GetOutput();
  output->DisconnectPipeline();
  negated = nullptr;
  if (iterations == 0)
  {
    return output;
  }

  FieldInterpolatorType::Pointer interpolator = FieldInterpolatorType::New();
  interpolator->SetInputImage(field);
  const auto        region = field->GetLargestPossibleRegion();
  const auto        size = region.GetSize();
  const std::size_t voxels = region.GetNumberOfPixels();
  const double      spacing = field->GetSpacing()[0];
  PixelType *       data = output->GetBufferPointer();

  auto originalPointOf = [&](std::size_t v)
  {
    itk::Index<3> index;
    index[0] = region.GetIndex(0) + static_cast<long>(v % size[0]);
    index[1] = region.GetIndex(1) + static_cast<long>((v / size[0]) % size[1]);
    index[2] = region.GetIndex(2) + static_cast<long>(v / (size[0] * size[1]));
    PointType p;
    output->TransformIndexToPhysicalPoint(index, p);
    return p;
  };
  auto startsInside = [&](std::size_t v)
  {
    const PointType original = originalPointOf(v);
    PointType       mapped;
    for (unsigned int j = 0; j < 3; ++j)
    {
      mapped[j] = original[j] + data[v][j];
    }
    return interpolator->IsInsideBuffer(mapped);
  };
  // One voxel of ITK's loop; smallestError is carried in and out.
  auto invertVoxel = [&](std::size_t v, double & smallestError)
  {
    const PointType originalPoint = originalPointOf(v);
    int             stillSamePoint = 0;
    double          step = spacing;
    const PixelType displacement = data[v];
    PointType       mappedPoint, newPoint;
    for (unsigned int j = 0; j < 3; ++j)
    {
      mappedPoint[j] = originalPoint[j] + displacement[j];
      newPoint[j] = mappedPoint[j];
    }
    bool exact = false;
    if (interpolator->IsInsideBuffer(mappedPoint))
    {
      const auto forwardVector = interpolator->Evaluate(mappedPoint);
      smallestError = 0;
      for (unsigned int j = 0; j < 3; ++j)
      {
        smallestError += std::pow(mappedPoint[j] + forwardVector[j] - originalPoint[j], 2);
      }
      smallestError = std::sqrt(smallestError);
      // An exact first guess (everywhere the field is zero around the voxel,
      // outside the brain most of the volume) is never improved on, so the
      // search would only return it after six more evaluations.
      exact = smallestError == 0;
    }
    for (unsigned int i = 0; i < iterations && !exact; ++i)
    {
      if (stillSamePoint)
      {
        step = step / 2;
      }
      for (unsigned int k = 0; k < 3; ++k)
      {
        for (int side = 0; side < 2; ++side)
        {
          mappedPoint[k] += side == 0 ? step : -2 * step;
          if (interpolator->IsInsideBuffer(mappedPoint))
          {
            const auto forwardVector = interpolator->Evaluate(mappedPoint);
            double     tmp = 0;
            for (unsigned int l = 0; l < 3; ++l)
            {
              tmp += std::pow(mappedPoint[l] + forwardVector[l] - originalPoint[l], 2);
            }
            tmp = std::sqrt(tmp);
            if (tmp < smallestError)
            {
              smallestError = tmp;
              for (unsigned int l = 0; l < 3; ++l)
              {
                newPoint[l] = mappedPoint[l];
              }
            }
          }
        }
        mappedPoint[k] += step;
      }
      stillSamePoint = 1;
      for (unsigned int j = 0; j < 3; ++j)
      {
        if (itk::Math::NotExactlyEquals(newPoint[j], mappedPoint[j]))
        {
          stillSamePoint = 0;
        }
        mappedPoint[j] = newPoint[j];
      }
      if (smallestError < stopValue)
      {
        break;
      }
    }
    PixelType value;
    for (unsigned int k = 0; k < 3; ++k)
    {
      value[k] = static_cast<float>(mappedPoint[k] - originalPoint[k]);
    }
    data[v] = value;
  };

  // Many more chunks than threads, so that the brain's busy voxels spread.
  const std::size_t        chunks = std::min<std::size_t>(voxels, 64 * std::size_t(std::max(threads, 1u)));
  std::vector<std::size_t> independentStart(chunks);
  std::vector<double>      lastError(chunks, 0.0);
  std::atomic<std::size_t> nextChunk(0);
  ParallelFor(threads,
              0,
              threads,
              [&](std::size_t, std::size_t, unsigned int)
              {
                for (std::size_t c = nextChunk++; c < chunks; c = nextChunk++)
                {
                  const std::size_t begin = voxels * c / chunks;
                  const std::size_t end = voxels * (c + 1) / chunks;
                  std::size_t       v = begin;
                  while (v < end && !startsInside(v))
                  {
                    ++v;
                  }
                  independentStart[c] = v;
                  double error = 0;
                  for (; v < end; ++v)
                  {
                    invertVoxel(v, error);
                  }
                  lastError[c] = error;
                }
              });
  double carried = 0;
  for (std::size_t c = 0; c < chunks; ++c)
  {
    const std::size_t begin = voxels * c / chunks;
    const std::size_t end = voxels * (c + 1) / chunks;
    for (std::size_t v = begin; v < independentStart[c]; ++v)
    {
      invertVoxel(v, carried);
    }
    if (independentStart[c] < end)
    {
      carried = lastError[c];
    }
  }
  return output;
}

DisplacementFieldType::Pointer
TumorMassEffectGenerator::BlurField(const DisplacementFieldType * field, double kernelWidth)
{
  using BlurType = VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;
  BlurType::Pointer blur = BlurType::New();
  blur->SetInput(field);
  blur->SetKernelWidth(kernelWidth);
  blur->Update();
  DisplacementFieldType::Pointer result = blur->GetOutput();
  result->DisconnectPipeline();
  return result;
}

void
TumorMassEffectGenerator::UpdateDeformationFields(const DisplacementFieldType * stepField)
{
  DisplacementFieldType::Pointer step = BlurField(stepField, 4.0);
  // The tissue first moves by the fields so far, then by this step; the
  // deformation pulls back through the inverse step first.
  DisplacementFieldType::Pointer inverse = ComposeDisplacementFields(step, m_InverseDeformationField);
  DisplacementFieldType::Pointer stepInverse = InvertDisplacementField(step, 100, 1e-4, this->ResolveThreads());
  step = nullptr;
  DisplacementFieldType::Pointer deformation = ComposeDisplacementFields(m_DeformationField, stepInverse);
  stepInverse = nullptr;

  const std::size_t voxels = m_DeformationField->GetLargestPossibleRegion().GetNumberOfPixels();
  std::copy(
    inverse->GetBufferPointer(), inverse->GetBufferPointer() + voxels, m_InverseDeformationField->GetBufferPointer());
  std::copy(
    deformation->GetBufferPointer(), deformation->GetBufferPointer() + voxels, m_DeformationField->GetBufferPointer());
}

LabelImageType::Pointer
TumorMassEffectGenerator::WarpLabels(const LabelImageType * labels, const DisplacementFieldType * deformation)
{
  // Nearest-neighbour backward warp: the output voxel at x takes the label at
  // x + d(x), and 0 beyond the image.
  using WarpType = itk::WarpImageFilter<LabelImageType, LabelImageType, DisplacementFieldType>;
  WarpType::Pointer warp = WarpType::New();
  warp->SetInput(labels);
  warp->SetDisplacementField(deformation);
  warp->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New());
  warp->SetEdgePaddingValue(0);
  warp->SetOutputSpacing(labels->GetSpacing());
  warp->SetOutputOrigin(labels->GetOrigin());
  warp->SetOutputDirection(labels->GetDirection());
  warp->Update();
  LabelImageType::Pointer warped = warp->GetOutput();
  warped->DisconnectPipeline();
  return warped;
}

} // namespace vexa
