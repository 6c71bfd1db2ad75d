#include "fem/LinearTetrahedralMesh.h"

#include "common/Exception.h"
#include "common/ParallelFor.h"

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace vexa
{

namespace
{

// Volume and diagonal of the matrix that stand in for a degenerate element.
constexpr double kMinimumVolume = 1e-10;

// Cells per thread below which starting threads costs more than it saves.
constexpr unsigned int kCellsPerThread = 8192;

// Volume and inverse coordinate matrix of one tetrahedron with float nodes
// q0..q3. With the edges e1 = q1 - q0, e2 = q2 - q0, e3 = q3 - q0 and
//   c1 = e2 x e3, c2 = e3 x e1, c3 = e1 x e2, det E = e1 . c1,
// the barycentric coordinates are
//   lambda_k = c_k . (p - q0) / det E  (k = 1..3),  lambda_0 = 1 - lambda_1 - lambda_2 - lambda_3,
// which are the rows of A = M^-1; and det M = -det E.
// Edges in double precision keep A exact to float rounding however far the
// element lies from the origin, where a float cofactor or SVD inverse of M
// loses digits to cancellation.
struct ElementGeometry
{
  double determinant; // det M
  double inverse[4][4];
};

inline void
ComputeElementGeometry(const float q[4][3], ElementGeometry & g)
{
  double e[3][3];
  for (int k = 0; k < 3; ++k)
  {
    for (int a = 0; a < 3; ++a)
    {
      e[k][a] = static_cast<double>(q[k + 1][a]) - static_cast<double>(q[0][a]);
    }
  }
  double c[3][3];
  for (int k = 0; k < 3; ++k)
  {
    const double * u = e[(k + 1) % 3];
    const double * w = e[(k + 2) % 3];
    c[k][0] = u[1] * w[2] - u[2] * w[1];
    c[k][1] = u[2] * w[0] - u[0] * w[2];
    c[k][2] = u[0] * w[1] - u[1] * w[0];
  }
  const double detE = e[0][0] * c[0][0] + e[0][1] * c[0][1] + e[0][2] * c[0][2];
  g.determinant = -detE;
  double row0[4] = { 0.0, 0.0, 0.0, 1.0 };
  for (int k = 0; k < 3; ++k)
  {
    double * row = g.inverse[k + 1];
    double   offset = 0.0;
    for (int a = 0; a < 3; ++a)
    {
      row[a] = c[k][a] / detE;
      offset += row[a] * static_cast<double>(q[0][a]);
    }
    row[3] = -offset;
    for (int a = 0; a < 4; ++a)
    {
      row0[a] -= row[a];
    }
  }
  for (int a = 0; a < 4; ++a)
  {
    g.inverse[0][a] = row0[a];
  }
}

// Connectivity of the grid's cells as plain arrays, and the node-to-cell lists
// in CSR form. The cells are cut into the same contiguous chunks in both
// passes; each chunk counts and then fills its own slots, chunk after chunk
// within a node's list, so every list is in ascending cell id whatever the
// number of threads.
struct FlatConnectivity
{
  std::unique_ptr<unsigned char[]> isTetrahedron;
  std::unique_ptr<unsigned int[]>  nodeIds;
  std::unique_ptr<unsigned int[]>  nodeElementOffsets;
  std::unique_ptr<unsigned int[]>  nodeElements;
};

template<typename TOffset, typename TConnectivity>
FlatConnectivity
CopyConnectivity(const TOffset *       offsets,
                 const TConnectivity * connectivity,
                 unsigned int          cellCount,
                 unsigned int          nodeCount,
                 unsigned int          threads)
{
  const std::size_t total = static_cast<std::size_t>(offsets[cellCount]);
  if (total >= std::numeric_limits<unsigned int>::max())
  {
    vexaExceptionMacro("LinearTetrahedralMesh: the grid's connectivity has " << total
                                                                             << " entries, more than supported");
  }
  const unsigned int chunks = threads < cellCount ? threads : cellCount;

  FlatConnectivity flat;
  flat.isTetrahedron.reset(new unsigned char[cellCount]);
  flat.nodeIds.reset(new unsigned int[4 * static_cast<std::size_t>(cellCount)]);
  flat.nodeElementOffsets.reset(new unsigned int[static_cast<std::size_t>(nodeCount) + 1]);
  flat.nodeElements.reset(new unsigned int[total]);

  // Pass 1: tetrahedron flags and ids, node counts per chunk, and the first
  // id of each chunk that names no node (reported for the lowest cell).
  std::vector<unsigned int> counts(static_cast<std::size_t>(chunks) * nodeCount, 0u);
  std::vector<long long>    badCell(chunks, -1);
  std::vector<long long>    badNode(chunks, -1);
  auto                      countCells = [&](std::size_t begin, std::size_t end, unsigned int chunk)
  {
    unsigned int * count = counts.data() + static_cast<std::size_t>(chunk) * nodeCount;
    for (std::size_t i = begin; i < end; ++i)
    {
      const TOffset first = offsets[i];
      const TOffset last = offsets[i + 1];
      for (TOffset k = first; k < last; ++k)
      {
        const long long id = static_cast<long long>(connectivity[k]);
        if (id < 0 || id >= static_cast<long long>(nodeCount))
        {
          badCell[chunk] = static_cast<long long>(i);
          badNode[chunk] = id;
          return;
        }
        ++count[id];
      }
      unsigned int * ids = flat.nodeIds.get() + 4 * i;
      const bool     tetrahedron = last - first == 4;
      flat.isTetrahedron[i] = tetrahedron ? 1 : 0;
      for (int j = 0; j < 4; ++j)
      {
        ids[j] = tetrahedron ? static_cast<unsigned int>(connectivity[first + j]) : 0u;
      }
    }
  };
  ParallelFor(chunks, 0, cellCount, countCells);
  for (unsigned int c = 0; c < chunks; ++c)
  {
    if (badCell[c] >= 0)
    {
      vexaExceptionMacro("LinearTetrahedralMesh: cell " << badCell[c] << " refers to node " << badNode[c]
                                                        << ", but the grid has " << nodeCount << " points");
    }
  }

  // Offsets: node by node, then chunk by chunk within a node.
  unsigned int running = 0;
  for (unsigned int n = 0; n < nodeCount; ++n)
  {
    flat.nodeElementOffsets[n] = running;
    for (unsigned int c = 0; c < chunks; ++c)
    {
      unsigned int &     slot = counts[static_cast<std::size_t>(c) * nodeCount + n];
      const unsigned int size = slot;
      slot = running; // becomes chunk c's next write position for node n
      running += size;
    }
  }
  flat.nodeElementOffsets[nodeCount] = running;

  // Pass 2: every chunk writes its cells into its own slots.
  auto fillLists = [&](std::size_t begin, std::size_t end, unsigned int chunk)
  {
    unsigned int * next = counts.data() + static_cast<std::size_t>(chunk) * nodeCount;
    for (std::size_t i = begin; i < end; ++i)
    {
      for (TOffset k = offsets[i]; k < offsets[i + 1]; ++k)
      {
        flat.nodeElements[next[connectivity[k]]++] = static_cast<unsigned int>(i);
      }
    }
  };
  ParallelFor(chunks, 0, cellCount, fillLists);
  return flat;
}

} // namespace

LinearTetrahedralMesh::LinearTetrahedralMesh() = default;

LinearTetrahedralMesh::~LinearTetrahedralMesh() = default;

void
LinearTetrahedralMesh::SetVTKMesh(vtkUnstructuredGrid * grid)
{
  m_Grid = grid;
  this->UpdateElementData();
}

void
LinearTetrahedralMesh::SetVTKMesh(const vtkSmartPointer<vtkUnstructuredGrid> & grid)
{
  this->SetVTKMesh(grid.GetPointer());
}

vtkUnstructuredGrid *
LinearTetrahedralMesh::GetVTKMesh() const
{
  return m_Grid;
}

void
LinearTetrahedralMesh::Clear()
{
  m_ElementVolumes.Clear();
  m_VolumeData = nullptr;
  m_ElementMatrices.reset();
  m_NumberOfElements = 0;
  m_NumberOfNodes = 0;
  m_IsTetrahedron.reset();
  m_ElementNodeIds.reset();
  m_NodeCoordinates.reset();
  m_NodeElementOffsets.reset();
  m_NodeElements.reset();
}

float
LinearTetrahedralMesh::GetElementVolume(unsigned int e) const
{
  return m_ElementVolumes[e];
}

vnl_vector<float>
LinearTetrahedralMesh::ComputeShapeFunctions(unsigned int e, const vnl_vector<float> & point) const
{
  static_cast<void>(m_ElementVolumes[e]); // bounds check
  if (point.size() < 3)
  {
    vexaExceptionMacro("LinearTetrahedralMesh::ComputeShapeFunctions: the point has " << point.size()
                                                                                      << " coordinates, 3 expected");
  }
  // lambda = A * (x, y, z, 1)
  const float *     A = this->GetElementMatrixData(e);
  vnl_vector<float> lambda(4);
  for (unsigned int j = 0; j < 4; ++j)
  {
    lambda[j] = A[4 * j] * point[0] + A[4 * j + 1] * point[1] + A[4 * j + 2] * point[2] + A[4 * j + 3];
  }
  return lambda;
}

vnl_matrix<float>
LinearTetrahedralMesh::ComputeShapeFunctionDerivatives(unsigned int e) const
{
  static_cast<void>(m_ElementVolumes[e]); // bounds check
  const float *     A = this->GetElementMatrixData(e);
  vnl_matrix<float> derivatives(4, 3);
  for (unsigned int j = 0; j < 4; ++j)
  {
    for (unsigned int a = 0; a < 3; ++a)
    {
      derivatives(j, a) = A[4 * j + a];
    }
  }
  return derivatives;
}

void
LinearTetrahedralMesh::UpdateElementData()
{
  this->Clear();
  if (m_Grid == nullptr)
  {
    return;
  }

  const vtkIdType cellCount = m_Grid->GetNumberOfCells();
  const vtkIdType pointCount = m_Grid->GetNumberOfPoints();
  if (cellCount >= static_cast<vtkIdType>(std::numeric_limits<unsigned int>::max()) ||
      pointCount >= static_cast<vtkIdType>(std::numeric_limits<unsigned int>::max()))
  {
    vexaExceptionMacro("LinearTetrahedralMesh: a grid of " << pointCount << " points and " << cellCount
                                                           << " cells is larger than supported");
  }
  const unsigned int n = static_cast<unsigned int>(cellCount);
  const unsigned int nodes = static_cast<unsigned int>(pointCount);
  unsigned int       threads = m_NumberOfThreads == 0 ? ResolveThreadCount(0) : m_NumberOfThreads;
  const unsigned int useful = n / kCellsPerThread + 1;
  threads = threads < useful ? threads : useful;

  // Node coordinates.
  std::unique_ptr<double[]> coordinates(new double[3 * static_cast<std::size_t>(nodes)]);
  if (nodes > 0)
  {
    vtkPoints *      points = m_Grid->GetPoints();
    vtkDoubleArray * doubles = vtkDoubleArray::SafeDownCast(points->GetData());
    if (doubles != nullptr && doubles->GetNumberOfComponents() == 3)
    {
      std::memcpy(coordinates.get(), doubles->GetPointer(0), 3 * static_cast<std::size_t>(nodes) * sizeof(double));
    }
    else
    {
      for (unsigned int i = 0; i < nodes; ++i)
      {
        points->GetPoint(i, coordinates.get() + 3 * static_cast<std::size_t>(i));
      }
    }
  }

  // Connectivity and node-to-element lists.
  FlatConnectivity flat;
  if (n > 0)
  {
    vtkCellArray * cells = m_Grid->GetCells();
    flat = cells->IsStorage64Bit() ? CopyConnectivity(cells->GetOffsetsArray64()->GetPointer(0),
                                                      cells->GetConnectivityArray64()->GetPointer(0),
                                                      n,
                                                      nodes,
                                                      threads)
                                   : CopyConnectivity(cells->GetOffsetsArray32()->GetPointer(0),
                                                      cells->GetConnectivityArray32()->GetPointer(0),
                                                      n,
                                                      nodes,
                                                      threads);
  }
  else
  {
    flat.nodeElementOffsets.reset(new unsigned int[static_cast<std::size_t>(nodes) + 1]());
  }

  // Per-element volume and inverse. Each element writes only its own slots,
  // so the result is the same for any thread count.
  m_ElementVolumes.Initialize(n, 0.0f);
  std::unique_ptr<float[]>         matrices(new float[16 * static_cast<std::size_t>(n)]);
  std::unique_ptr<unsigned char[]> inverted(new unsigned char[n]);
  float *                          volumes = n > 0 ? &m_ElementVolumes[0] : nullptr;
  auto                             computeElements = [&](std::size_t begin, std::size_t end, unsigned int)
  {
    ElementGeometry g;
    for (std::size_t e = begin; e < end; ++e)
    {
      float * A = matrices.get() + 16 * e;
      inverted[e] = 0;
      if (!flat.isTetrahedron[e])
      {
        volumes[e] = static_cast<float>(kMinimumVolume);
        std::fill(A, A + 16, 0.0f);
        continue;
      }
      const unsigned int * ids = flat.nodeIds.get() + 4 * e;
      float                q[4][3];
      for (int j = 0; j < 4; ++j)
      {
        const double * p = coordinates.get() + 3 * static_cast<std::size_t>(ids[j]);
        for (int a = 0; a < 3; ++a)
        {
          q[j][a] = static_cast<float>(p[a]);
        }
      }
      ComputeElementGeometry(q, g);
      double     v = g.determinant / 6.0;
      const bool swap = v < 0.0;
      if (swap)
      {
        v = -v;
        inverted[e] = 1;
      }
      // The test also catches a non-finite volume from non-finite coordinates.
      if (!(v >= kMinimumVolume))
      {
        volumes[e] = static_cast<float>(kMinimumVolume);
        for (int k = 0; k < 16; ++k)
        {
          A[k] = k % 5 == 0 ? static_cast<float>(kMinimumVolume) : 0.0f;
        }
        continue;
      }
      volumes[e] = static_cast<float>(v);
      // Exchanging nodes 0 and 3 swaps columns 0 and 3 of M, hence rows 0 and
      // 3 of its inverse.
      for (int j = 0; j < 4; ++j)
      {
        const int source = !swap ? j : (j == 0 ? 3 : (j == 3 ? 0 : j));
        for (int a = 0; a < 4; ++a)
        {
          A[4 * j + a] = static_cast<float>(g.inverse[source][a]);
        }
      }
    }
  };
  ParallelFor(threads, 0, n, computeElements);

  // Re-orient inverted tetrahedra in the grid, on this thread: VTK grids are
  // not safe to write from several threads.
  for (unsigned int e = 0; e < n; ++e)
  {
    if (!inverted[e])
    {
      continue;
    }
    unsigned int *     id = flat.nodeIds.get() + 4 * static_cast<std::size_t>(e);
    const unsigned int first = id[0];
    id[0] = id[3];
    id[3] = first;
    const vtkIdType replacement[4] = { id[0], id[1], id[2], id[3] };
    m_Grid->ReplaceCell(e, 4, replacement);
  }

  m_Grid->BuildLinks();

  m_VolumeData = volumes;
  m_ElementMatrices = std::move(matrices);
  m_NumberOfElements = n;
  m_NumberOfNodes = nodes;
  m_IsTetrahedron = std::move(flat.isTetrahedron);
  m_ElementNodeIds = std::move(flat.nodeIds);
  m_NodeCoordinates = std::move(coordinates);
  m_NodeElementOffsets = std::move(flat.nodeElementOffsets);
  m_NodeElements = std::move(flat.nodeElements);
}

} // namespace vexa
