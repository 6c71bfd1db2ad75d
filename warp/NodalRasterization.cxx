#include "warp/NodalRasterization.h"

#include "common/ImageOnGrid.h"
#include "common/ImageSmoothing.h"
#include "common/ParallelFor.h"
#include "fem/LinearTetrahedralMesh.h"
#include "warp/WarpConstants.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vexa
{

namespace
{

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
      box[2 * k] = std::min(std::max(low[k] - rasterization::ElementBoxMargin, 0L), limit[k]);
      box[2 * k + 1] = std::min(std::max(high[k] + rasterization::ElementBoxMargin, 0L), limit[k]);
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
                  const double threshold = -rasterization::ElementTolerance - 1e-6 * scale - 1e-6;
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
                if (smallest < -rasterization::ElementToleranceFloat)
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
RasterizeDisplacement(const LinearTetrahedralMesh * mesh,
                      const LabelImageType *        labels,
                      const float *                 displacements,
                      DisplacementFieldType *       field,
                      unsigned int                  threads)
{
  DisplacementFieldType::PixelType zero;
  zero.Fill(0.0f);
  field->FillBuffer(zero);
  FloatImageType::Pointer weights = NewImageOnGrid<FloatImageType>(labels, true);

  const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  float *           values = field->GetBufferPointer()->GetDataPointer();
  float *           w = weights->GetBufferPointer();
  RasterizeNodalValues<3>(mesh, labels, displacements, values, w, threads);

  const unsigned char * label = labels->GetBufferPointer();
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  if (label[v] != 0 && w[v] >= rasterization::DisplacementWeightFloor)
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
RasterizeConcentration(const LinearTetrahedralMesh * mesh,
                       const LabelImageType *        labels,
                       const float *                 nodalValues,
                       std::size_t                   count,
                       float                         variance,
                       unsigned int                  threads)
{
  FloatImageType::Pointer image = NewImageOnGrid<FloatImageType>(labels, true);
  FloatImageType::Pointer weights = NewImageOnGrid<FloatImageType>(labels, true);
  if (count != mesh->GetNumberOfNodes())
  {
    throw std::runtime_error("[RasterizeConcentration] Invalid vector input");
  }
  const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  float *           values = image->GetBufferPointer();
  float *           w = weights->GetBufferPointer();
  RasterizeNodalValues<1>(mesh, labels, nodalValues, values, w, threads);
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  if (w[v] >= rasterization::ConcentrationWeightFloor)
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

} // namespace vexa
