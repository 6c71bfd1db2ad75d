/*
 * Turns values given at the nodes of a tetrahedral mesh into images on the grid of a label image,
 * as weighted averages over the elements around each voxel. Both entry points zero a sum volume
 * and a weight volume, let RasterizeNodalValues add every element's contribution to them, and then
 * divide sum by weight. The rasterizer first computes a voxel box per element, sorts the elements
 * into z-slabs and only then visits voxels. Boxes and row limits may only drop voxels that would
 * fail the exact float test, so they change the cost and not the result.
 */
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

// True only for an exact identity direction. Flipped, permuted or slightly rotated axes give false
// and take the slower path that converts each voxel separately, since the per-axis coordinate
// tables hold only when each coordinate depends on its own index alone.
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

// Zeroes count floats on the threads: the volumes are large and first touched here.
void
ZeroInParallel(float * data, std::size_t count, unsigned int threads)
{
  ParallelFor(threads,
              0,
              count,
              [data](std::size_t begin, std::size_t end, unsigned int) { std::fill(data + begin, data + end, 0.0f); });
}

// Cuts an element's box down to the voxels that can pass its test: the region
// where every lambda_j = A_j (p, 1) >= -tolerance is the tetrahedron spanned
// by the four points where three of them sit on the bound, widened here by a
// margin far above the float rounding of the test and by one voxel. The box
// stays as it is when those points do not span that region (a degenerate or
// inverted matrix), and becomes empty when no voxel of it can pass.
void
ClipToElementReach(const LabelImageType * labels, const float * A, const LabelImageType::IndexType & start, long * box)
{
  // The largest coordinate magnitude in the box, for the rounding bound.
  double reach = 0.0;
  // The box holds inclusive limits as xmin, xmax, ymin, ymax, zmin, zmax, counted from the
  // region's start. Bit k of corner picks the lower or upper limit on axis k: corner 5, binary
  // 101, is high x, low y, high z. Position is affine in the index, so no voxel of the box has a
  // larger coordinate than its corners.
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    LabelImageType::IndexType index;
    for (unsigned int k = 0; k < 3; ++k)
    {
      index[k] = start[k] + box[2 * k + ((corner >> k) & 1u)];
    }
    itk::Point<double, 3> p;
    labels->TransformIndexToPhysicalPoint(index, p);
    for (unsigned int k = 0; k < 3; ++k)
    {
      reach = std::max(reach, std::fabs(p[k]));
    }
  }
  double a[4][3], b[4];
  for (unsigned int j = 0; j < 4; ++j)
  {
    // Bounds the size of the terms summed for lambda_j anywhere in the box, so the margin grows
    // with the cancellation that large coordinates can cause.
    double scale = std::fabs(double(A[4 * j + 3]));
    for (unsigned int k = 0; k < 3; ++k)
    {
      a[j][k] = double(A[4 * j + k]);
      scale += std::fabs(a[j][k]) * reach;
    }
    // a_j p + b_j >= 0 on the widened region.
    b[j] = double(A[4 * j + 3]) + rasterization::ElementTolerance + 1e-5 * scale + 1e-6;
    // Every early return leaves the box as it came in. That costs time but loses no voxel, so
    // doubtful cases end this way.
    if (!std::isfinite(b[j]))
    {
      return;
    }
  }
  double lowest[3] = { HUGE_VAL, HUGE_VAL, HUGE_VAL };
  double highest[3] = { -HUGE_VAL, -HUGE_VAL, -HUGE_VAL };
  for (unsigned int i = 0; i < 4; ++i)
  {
    // Row i is left out and the other three are taken in ascending order: i = 1 gives rows 0, 2
    // and 3. Their common point is the corner opposite plane i.
    const unsigned int r0 = i == 0 ? 1 : 0, r1 = i <= 1 ? 2 : 1, r2 = i <= 2 ? 3 : 2;
    const double *     u = a[r0];
    const double *     v = a[r1];
    const double *     w = a[r2];
    const double       c0 = v[1] * w[2] - v[2] * w[1];
    const double       c1 = v[2] * w[0] - v[0] * w[2];
    const double       c2 = v[0] * w[1] - v[1] * w[0];
    const double       det = u[0] * c0 + u[1] * c1 + u[2] * c2;
    const double       size = (std::fabs(u[0]) + std::fabs(u[1]) + std::fabs(u[2])) *
                        (std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2])) *
                        (std::fabs(w[0]) + std::fabs(w[1]) + std::fabs(w[2]));
    // The determinant is compared with the product of the row norms, which makes the test
    // independent of the mesh's scale. The negated form also rejects NaN.
    if (!(std::fabs(det) > 1e-9 * size))
    {
      return;
    }
    // Cramer's rule for u p = -b0, v p = -b1, w p = -b2.
    const double rhs[3] = { -b[r0], -b[r1], -b[r2] };
    // Each group replaces one column of the system with the right-hand side: ux, vx, wx the first,
    // for x, then the second for y and the third for z.
    const double ux[3] = { rhs[0], u[1], u[2] }, vx[3] = { rhs[1], v[1], v[2] }, wx[3] = { rhs[2], w[1], w[2] };
    const double uy[3] = { u[0], rhs[0], u[2] }, vy[3] = { v[0], rhs[1], v[2] }, wy[3] = { w[0], rhs[2], w[2] };
    const double uz[3] = { u[0], u[1], rhs[0] }, vz[3] = { v[0], v[1], rhs[1] }, wz[3] = { w[0], w[1], rhs[2] };
    auto         det3 = [](const double * p, const double * q, const double * t)
    {
      return p[0] * (q[1] * t[2] - q[2] * t[1]) + p[1] * (q[2] * t[0] - q[0] * t[2]) +
             p[2] * (q[0] * t[1] - q[1] * t[0]);
    };
    itk::Point<double, 3> corner;
    corner[0] = det3(ux, vx, wx) / det;
    corner[1] = det3(uy, vy, wy) / det;
    corner[2] = det3(uz, vz, wz) / det;
    // The fourth bound must hold strictly at the corner, or the planes
    // enclose no bounded region.
    if (!(a[i][0] * corner[0] + a[i][1] * corner[1] + a[i][2] * corner[2] + b[i] > 0.0))
    {
      return;
    }
    itk::ContinuousIndex<double, 3> c;
    labels->TransformPhysicalPointToContinuousIndex(corner, c);
    for (unsigned int k = 0; k < 3; ++k)
    {
      // Physical to index space is an affine map, so the extremes over the four corners are those
      // of the whole tetrahedron. Subtracting start brings them to the box's own counting.
      lowest[k] = std::min(lowest[k], c[k] - static_cast<double>(start[k]));
      highest[k] = std::max(highest[k], c[k] - static_cast<double>(start[k]));
    }
  }
  for (unsigned int k = 0; k < 3; ++k)
  {
    // Nearly parallel planes can put a corner extremely far away; such values must not reach the
    // conversions to long below.
    if (!(lowest[k] > -1e15 && highest[k] < 1e15))
    {
      return;
    }
  }
  bool empty = false;
  long clipped[6];
  for (unsigned int k = 0; k < 3; ++k)
  {
    // Clipping only ever shrinks the box. With lowest 3.4 and highest 7.2, a box of 0 to 12
    // becomes 2 to 9: floor and ceil give 3 and 8, and one more voxel is added on each side.
    clipped[2 * k] = std::max(box[2 * k], static_cast<long>(std::floor(lowest[k])) - 1);
    clipped[2 * k + 1] = std::min(box[2 * k + 1], static_cast<long>(std::ceil(highest[k])) + 1);
    empty = empty || clipped[2 * k] > clipped[2 * k + 1];
  }
  // An axis that is empty in x or y is also recorded as zmin > zmax, because the slab lists look
  // at the z limits alone.
  if (empty)
  {
    box[4] = 1;
    box[5] = 0;
    return;
  }
  std::copy(clipped, clipped + 6, box);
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
  // Voxel offsets are computed from the largest possible region but applied to the buffer, so the
  // label image must be buffered whole. The values and weights arrays must have the same voxel
  // layout.
  const auto         region = labels->GetLargestPossibleRegion();
  const auto         size = region.GetSize();
  const auto         start = region.GetIndex();
  const long         sx = static_cast<long>(size[0]), sy = static_cast<long>(size[1]), sz = static_cast<long>(size[2]);
  const unsigned int cells = mesh->GetNumberOfElements();
  const unsigned char * labelData = labels->GetBufferPointer();

  // Node boxes, widened and clamped, then cut down to the element's own
  // reach; empty boxes have zmin > zmax.
  std::vector<long> boxes(6 * std::size_t(cells), 0);
  ParallelFor(threads,
              0,
              cells,
              [&](std::size_t first, std::size_t last, unsigned int)
              {
                for (std::size_t e = first; e < last; ++e)
                {
                  long * box = &boxes[6 * e];
                  // Other element types get an empty box. They then never enter a slab list, and
                  // the code below can rely on four nodes and a 4 x 4 matrix.
                  if (!mesh->IsTetrahedron(static_cast<unsigned int>(e)))
                  {
                    box[4] = 1;
                    box[5] = 0;
                    continue;
                  }
                  long                 low[3] = { sx - 1, sy - 1, sz - 1 };
                  long                 high[3] = { 0, 0, 0 };
                  const unsigned int * ids = mesh->GetElementNodeIds(static_cast<unsigned int>(e));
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
                      // Rounds to the nearest voxel, halves upward: 6.5 gives 7. Removing start
                      // makes the result count from 0 even when the region begins elsewhere.
                      const long nearest = static_cast<long>(std::floor(c[k] + 0.5)) - start[k];
                      low[k] = std::min(low[k], nearest);
                      high[k] = std::max(high[k], nearest);
                    }
                  }
                  const long limit[3] = { sx - 1, sy - 1, sz - 1 };
                  // Both ends are clamped into the grid, so an element wholly outside gets a box
                  // on the border and not an empty one. On an axis of 100 voxels, nodes at 120
                  // give 99 to 99; the clipping or the lambda test has to reject those voxels.
                  for (unsigned int k = 0; k < 3; ++k)
                  {
                    box[2 * k] = std::min(std::max(low[k] - rasterization::ElementBoxMargin, 0L), limit[k]);
                    box[2 * k + 1] = std::min(std::max(high[k] + rasterization::ElementBoxMargin, 0L), limit[k]);
                  }
                  ClipToElementReach(labels, mesh->GetElementMatrixData(static_cast<unsigned int>(e)), start, box);
                }
              });

  // Slab lists in ascending element order.
  const long               slabThickness = 4;
  // Rounds up, so a thinner last slab covers the remainder: 10 slices give 3 slabs, of 4, 4 and 2
  // slices.
  const long               slabs = (sz + slabThickness - 1) / slabThickness;
  std::vector<std::size_t> slabStart(slabs + 1, 0);
  // First pass of a counting sort. Counts are stored one place ahead so that the running sum turns
  // them into start positions: counts 2, 0, 3 become 0, 2, 2, 5. An element is counted in every
  // slab it meets; z from 3 to 9 puts it in slabs 0, 1 and 2.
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
    // Write positions are a copy because slabStart is still needed to delimit the lists. This pass
    // must skip and visit exactly what the counting pass did, or entries would land in another
    // slab's range.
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
  // Each table steps along one axis with the other two held at the region's start. The tables are
  // filled for any direction but read for voxel positions only when axisAligned is true.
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

  // A grid one voxel wide has no second position to measure a step from. Any non-zero step serves
  // there, as only x = 0 exists.
  const double      xStep = axis[0].size() > 1 ? axis[0][1] - axis[0][0] : 1.0;
  std::atomic<long> nextSlab(0);
  // The range handed to each call is ignored: every call keeps drawing slabs from the shared
  // counter until none is left. A slab is thus processed exactly once, and slabs crowded with
  // elements do not hold up a fixed share of the work.
  ParallelFor(threads,
              0,
              threads,
              [&](std::size_t, std::size_t, unsigned int)
              {
                for (long s = nextSlab++; s < slabs; s = nextSlab++)
                {
                  const long zFirst = s * slabThickness;
                  // The last slab stops at the grid's end: with 10 slices, slab 2 runs from 8 to
                  // min(12, 10) - 1 = 9.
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
                      // Nodal values are interleaved by node, K at a time: with K = 3, node 7
                      // starts at entry 21.
                      v[a] = nodalValues + std::size_t(K) * ids[a];
                    }
                    // lambda_j(x) = alpha_j + beta_j px is affine along a row: each
                    // row is restricted to where every lambda_j can reach -0.01, with a
                    // margin well above float rounding, and then tested exactly. The
                    // parts that do not change along the element are set up once.
                    struct RowBound
                    {
                      double c1, c2, c3, fixedScale, beta, inverse;
                      bool   flat, rising;
                    } rowBounds[4];
                    if (axisAligned)
                    {
                      // Positions are monotonic along x, so the larger magnitude of the two box
                      // ends bounds every x in the row.
                      const double xReach = std::max(std::fabs(axis[0][box[0]]), std::fabs(axis[0][box[1]]));
                      for (unsigned int j = 0; j < 4; ++j)
                      {
                        RowBound & r = rowBounds[j];
                        r.c1 = double(A[4 * j + 1]);
                        r.c2 = double(A[4 * j + 2]);
                        r.c3 = double(A[4 * j + 3]);
                        r.beta = double(A[4 * j + 0]);
                        r.fixedScale = std::fabs(r.c3) + std::fabs(r.beta) * xReach;
                        // A slope this small changes lambda_j along a row by far less than the
                        // 1e-6 margin, so the row is judged as a whole and the division by a
                        // near-zero slope is avoided.
                        r.flat = std::fabs(r.beta * xStep) < 1e-12;
                        r.rising = r.beta * xStep > 0;
                        r.inverse = r.flat ? 0.0 : 1.0 / (r.beta * xStep);
                      }
                    }
                    // Intersecting the box with the slab keeps concurrent tasks on separate
                    // voxels. An element spanning several slabs is handled in parts by their
                    // tasks, which is why the sums need no locks.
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
                          // The four limits are intersected one after another, and the loop ends
                          // as soon as nothing of the row is left.
                          for (unsigned int j = 0; j < 4 && xFirst <= xLast; ++j)
                          {
                            const RowBound & r = rowBounds[j];
                            const double     alpha = r.c1 * py + r.c2 * pz + r.c3;
                            const double     scale = std::fabs(r.c1 * py) + std::fabs(r.c2 * pz) + r.fixedScale;
                            // The threshold lies below the exact test's limit, so rounding cannot
                            // drop a voxel that would pass. With a tolerance of 0.01 and a scale
                            // of 100 it is -0.010101.
                            const double     threshold = -rasterization::ElementTolerance - 1e-6 * scale - 1e-6;
                            if (r.flat)
                            {
                              if (alpha < threshold)
                              {
                                xFirst = xLast + 1;
                              }
                              continue;
                            }
                            // alpha + beta (x0 + h i) >= threshold
                            const double bound = (threshold - alpha - r.beta * axis[0][0]) * r.inverse;
                            // A rising lambda limits the row from the left, a falling one from the
                            // right, since dividing by a negative slope turns the inequality
                            // round. Take threshold -0.01, first position 0 and step 1: alpha -1
                            // with slope 0.5 gives bound 1.98 and xFirst at least 0, while alpha 2
                            // with slope -0.5 gives 4.02 and xLast at most 6.
                            if (r.rising)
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
                          const std::size_t voxel =
                            std::size_t(x) + std::size_t(sx) * (std::size_t(y) + std::size_t(sy) * z);
                          // Background voxels keep zero sums and zero weight, which the
                          // normalization afterwards relies on.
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
                            // With a general direction all three coordinates change along a row,
                            // so py and pz are set again for every voxel.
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
                          // This float test alone decides membership. The tolerance lets voxels on
                          // or just beside a shared face count for both elements, so rounding
                          // opens no gaps between neighbours; the overlap is evened out by the
                          // weights.
                          if (smallest < -rasterization::ElementToleranceFloat)
                          {
                            continue;
                          }
                          float * out = values + std::size_t(K) * voxel;
                          // The lambdas are not clamped, so a voxel slightly outside is
                          // extrapolated. Two elements giving 2.5 and 2.7 with weight 1 each leave
                          // a sum of 5.2 and a weight of 2, hence 2.6 after the division.
                          for (unsigned int k = 0; k < K; ++k)
                          {
                            out[k] +=
                              lambda[0] * v[0][k] + lambda[1] * v[1][k] + lambda[2] * v[2][k] + lambda[3] * v[3][k];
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

// Writes the displacement into a field the caller has already allocated with the voxel layout of
// labels; its previous content is overwritten. The displacements must hold three floats for every
// node id the elements use, as no length is passed to check against.
void
RasterizeDisplacement(const LinearTetrahedralMesh * mesh,
                      const LabelImageType *        labels,
                      const float *                 displacements,
                      DisplacementFieldType *       field,
                      unsigned int                  threads)
{
  FloatImageType::Pointer weights = NewImageOnGrid<FloatImageType>(labels);

  const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  // The field's vectors are treated as one flat float array, three per voxel, which matches the
  // layout RasterizeNodalValues writes with K = 3.
  float *           values = field->GetBufferPointer()->GetDataPointer();
  float *           w = weights->GetBufferPointer();
  ZeroInParallel(values, 3 * voxels, threads);
  ZeroInParallel(w, voxels, threads);
  RasterizeNodalValues<3>(mesh, labels, displacements, values, w, threads);

  const unsigned char * label = labels->GetBufferPointer();
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  // A voxel below the weight floor keeps its sum undivided. One that no element
                  // reached therefore stays a zero vector.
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

// Returns a new image of one value per voxel, normalized like the displacement but also kept from
// going negative, and smoothed on request.
FloatImageType::Pointer
RasterizeConcentration(const LinearTetrahedralMesh * mesh,
                       const LabelImageType *        labels,
                       const float *                 nodalValues,
                       std::size_t                   count,
                       float                         variance,
                       unsigned int                  threads)
{
  // Nodal values are looked up by node id without further checks, so a count that differs from the
  // mesh is refused before anything is allocated.
  if (count != mesh->GetNumberOfNodes())
  {
    throw std::runtime_error("[RasterizeConcentration] Invalid vector input");
  }
  FloatImageType::Pointer image = NewImageOnGrid<FloatImageType>(labels);
  FloatImageType::Pointer weights = NewImageOnGrid<FloatImageType>(labels);
  const std::size_t       voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  float *                 values = image->GetBufferPointer();
  float *                 w = weights->GetBufferPointer();
  ZeroInParallel(values, voxels, threads);
  ZeroInParallel(w, voxels, threads);
  RasterizeNodalValues<1>(mesh, labels, nodalValues, values, w, threads);
  ParallelFor(threads,
              0,
              voxels,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t v = begin; v < end; ++v)
                {
                  // No label test is needed here: background voxels received no contribution, so
                  // their sum and weight are both zero.
                  if (w[v] >= rasterization::ConcentrationWeightFloor)
                  {
                    // Extrapolation inside the tolerance can fall below zero even when all nodal
                    // values are non-negative: lambdas -0.01 and 1.01 on the values 5 and 0 give
                    // -0.05, which becomes 0.
                    values[v] = std::max(values[v] / w[v], 0.0f);
                  }
                }
              });
  // Releases the weight volume before smoothing so that its memory is not held during that step.
  // The pointer w must not be used from here on.
  weights = nullptr;
  // Smoothing comes after the division, so it acts on concentrations and not on raw sums. A
  // variance of zero or less returns the normalized image as it is.
  if (variance > 0)
  {
    image = SmoothImage(image, variance);
  }
  return image;
}

} // namespace vexa
