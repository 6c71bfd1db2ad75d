#include "kelvane/LinearTetrahedralMesh.h"

#include "common/Exception.h"
#include "common/ParallelFor.h"

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkPoints.h>

#include <cstring>
#include <limits>

namespace vexa
{

namespace
{

static_assert(sizeof(LinearTetrahedralMesh::ElementMatrixType) == 16 * sizeof(float),
              "element matrices are read as 16 contiguous floats");

// Volume and matrix that stand in for the inverse of a degenerate element.
constexpr double kMinimumVolume = 1e-10;

// Elements per thread below which starting threads costs more than it saves.
constexpr unsigned int kElementsPerThread = 8192;

// Volume and inverse coordinate matrix of one tetrahedron with float nodes
// q0..q3. With the edges e1 = q1 - q0, e2 = q2 - q0, e3 = q3 - q0 and
//   c1 = e2 x e3, c2 = e3 x e1, c3 = e1 x e2, det E = e1 . c1,
// the barycentric coordinates are
//   lambda_k = c_k . (p - q0) / det E  (k = 1..3),  lambda_0 = 1 - lambda_1 - lambda_2 - lambda_3,
// which are the rows of A = M^-1; and det M = -det E.
// Working with edges in double precision keeps the result exact to float
// rounding however far the element lies from the origin, where a float
// cofactor or SVD inverse of M loses digits to cancellation.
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
  double    c[3][3];
  const int next[3] = { 1, 2, 0 };
  const int after[3] = { 2, 0, 1 };
  for (int k = 0; k < 3; ++k)
  {
    const double * u = e[next[k]];
    const double * w = e[after[k]];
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

template<typename TOffset, typename TConnectivity>
void
CopyConnectivity(const TOffset *              offsets,
                 const TConnectivity *        connectivity,
                 unsigned int                 numberOfCells,
                 unsigned int                 numberOfNodes,
                 std::vector<unsigned char> & isTetrahedron,
                 std::vector<unsigned int> &  nodeIds,
                 std::vector<unsigned int> &  nodeElementOffsets,
                 std::vector<unsigned int> &  nodeElements)
{
  const std::size_t total = static_cast<std::size_t>(offsets[numberOfCells]);
  if (total >= std::numeric_limits<unsigned int>::max())
  {
    vexaExceptionMacro("LinearTetrahedralMesh: the grid's connectivity has " << total
                                                                             << " entries, more than supported");
  }
  // A wrong id would make every later read of that node go out of range.
  for (unsigned int i = 0; i < numberOfCells; ++i)
  {
    for (TOffset k = offsets[i]; k < offsets[i + 1]; ++k)
    {
      const long long id = static_cast<long long>(connectivity[k]);
      if (id < 0 || id >= static_cast<long long>(numberOfNodes))
      {
        vexaExceptionMacro("LinearTetrahedralMesh: cell " << i << " refers to node " << id << ", but the grid has "
                                                          << numberOfNodes << " points");
      }
    }
  }

  isTetrahedron.assign(numberOfCells, 0);
  nodeIds.assign(4 * static_cast<std::size_t>(numberOfCells), 0u);
  nodeElementOffsets.assign(static_cast<std::size_t>(numberOfNodes) + 1, 0u);
  for (unsigned int i = 0; i < numberOfCells; ++i)
  {
    const TOffset begin = offsets[i];
    const TOffset end = offsets[i + 1];
    if (end - begin == 4)
    {
      isTetrahedron[i] = 1;
      for (int j = 0; j < 4; ++j)
      {
        nodeIds[4 * static_cast<std::size_t>(i) + j] = static_cast<unsigned int>(connectivity[begin + j]);
      }
    }
    for (TOffset k = begin; k < end; ++k)
    {
      ++nodeElementOffsets[static_cast<std::size_t>(connectivity[k]) + 1];
    }
  }
  for (unsigned int n = 0; n < numberOfNodes; ++n)
  {
    nodeElementOffsets[n + 1] += nodeElementOffsets[n];
  }
  // Filling in cell order leaves every node's list in ascending cell id.
  nodeElements.assign(total, 0u);
  std::vector<unsigned int> fill(nodeElementOffsets.begin(), nodeElementOffsets.end() - 1);
  for (unsigned int i = 0; i < numberOfCells; ++i)
  {
    for (TOffset k = offsets[i]; k < offsets[i + 1]; ++k)
    {
      nodeElements[fill[static_cast<std::size_t>(connectivity[k])]++] = i;
    }
  }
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
  m_ElementMatrices.Clear();
  m_ElementVolumes.Clear();
  this->ClearFlatCopies_();
}

void
LinearTetrahedralMesh::ClearFlatCopies_()
{
  m_MatrixData = nullptr;
  m_VolumeData = nullptr;
  m_NumberOfElements = 0;
  m_NumberOfNodes = 0;
  std::vector<unsigned char>().swap(m_IsTetrahedron);
  std::vector<unsigned int>().swap(m_ElementNodeIds);
  std::vector<double>().swap(m_NodeCoordinates);
  std::vector<unsigned int>().swap(m_NodeElementOffsets);
  std::vector<unsigned int>().swap(m_NodeElements);
}

float
LinearTetrahedralMesh::GetElementVolume(unsigned int e) const
{
  return m_ElementVolumes[e];
}

vnl_vector<float>
LinearTetrahedralMesh::ComputeShapeFunctions(unsigned int e, const vnl_vector<float> & point) const
{
  const ElementMatrixType & A = m_ElementMatrices[e];
  if (point.size() < 3)
  {
    vexaExceptionMacro("LinearTetrahedralMesh::ComputeShapeFunctions: the point has " << point.size()
                                                                                      << " coordinates, 3 expected");
  }
  // lambda = A * (x, y, z, 1)
  vnl_vector<float> lambda(4);
  for (unsigned int j = 0; j < 4; ++j)
  {
    lambda[j] = A(j, 0) * point[0] + A(j, 1) * point[1] + A(j, 2) * point[2] + A(j, 3);
  }
  return lambda;
}

vnl_matrix<float>
LinearTetrahedralMesh::ComputeShapeFunctionDerivatives(unsigned int e) const
{
  const ElementMatrixType & A = m_ElementMatrices[e];
  vnl_matrix<float>         derivatives(4, 3);
  for (unsigned int j = 0; j < 4; ++j)
  {
    for (unsigned int a = 0; a < 3; ++a)
    {
      derivatives(j, a) = A(j, a);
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

  // Node coordinates.
  m_NodeCoordinates.resize(3 * static_cast<std::size_t>(nodes));
  if (nodes > 0)
  {
    vtkPoints *      points = m_Grid->GetPoints();
    vtkDoubleArray * doubles = vtkDoubleArray::SafeDownCast(points->GetData());
    if (doubles != nullptr && doubles->GetNumberOfComponents() == 3)
    {
      std::memcpy(m_NodeCoordinates.data(), doubles->GetPointer(0), m_NodeCoordinates.size() * sizeof(double));
    }
    else
    {
      for (unsigned int i = 0; i < nodes; ++i)
      {
        points->GetPoint(i, m_NodeCoordinates.data() + 3 * static_cast<std::size_t>(i));
      }
    }
  }

  // Connectivity and node-to-element adjacency.
  if (n > 0)
  {
    vtkCellArray * cells = m_Grid->GetCells();
    if (cells->IsStorage64Bit())
    {
      CopyConnectivity(cells->GetOffsetsArray64()->GetPointer(0),
                       cells->GetConnectivityArray64()->GetPointer(0),
                       n,
                       nodes,
                       m_IsTetrahedron,
                       m_ElementNodeIds,
                       m_NodeElementOffsets,
                       m_NodeElements);
    }
    else
    {
      CopyConnectivity(cells->GetOffsetsArray32()->GetPointer(0),
                       cells->GetConnectivityArray32()->GetPointer(0),
                       n,
                       nodes,
                       m_IsTetrahedron,
                       m_ElementNodeIds,
                       m_NodeElementOffsets,
                       m_NodeElements);
    }
  }
  else
  {
    m_NodeElementOffsets.assign(static_cast<std::size_t>(nodes) + 1, 0u);
  }

  // Per-element volume and inverse. Each element writes only its own slots,
  // so the result is the same for any thread count.
  ElementMatrixType zero;
  zero.fill(0.0f);
  m_ElementMatrices.Initialize(n, zero);
  m_ElementVolumes.Initialize(n, 0.0f);
  std::vector<unsigned char> inverted(n, 0);
  if (n > 0)
  {
    ElementMatrixType *   matrices = &m_ElementMatrices[0];
    float *               volumes = &m_ElementVolumes[0];
    const double *        xyz = m_NodeCoordinates.data();
    const unsigned int *  ids = m_ElementNodeIds.data();
    const unsigned char * tetrahedral = m_IsTetrahedron.data();

    unsigned int       threads = m_NumberOfThreads == 0 ? ResolveThreadCount(0) : m_NumberOfThreads;
    const unsigned int useful = n / kElementsPerThread + 1;
    threads = threads < useful ? threads : useful;
    ParallelFor(threads,
                0,
                n,
                [&](std::size_t begin, std::size_t end, unsigned int)
                {
                  ElementGeometry g;
                  for (std::size_t e = begin; e < end; ++e)
                  {
                    if (!tetrahedral[e])
                    {
                      volumes[e] = static_cast<float>(kMinimumVolume);
                      continue; // the matrix stays zero
                    }
                    float q[4][3];
                    for (int j = 0; j < 4; ++j)
                    {
                      const double * p = xyz + 3 * static_cast<std::size_t>(ids[4 * e + j]);
                      for (int a = 0; a < 3; ++a)
                      {
                        q[j][a] = static_cast<float>(p[a]);
                      }
                    }
                    ComputeElementGeometry(q, g);
                    double v = g.determinant / 6.0;
                    // Exchanging nodes 0 and 3 swaps columns 0 and 3 of M, hence rows 0
                    // and 3 of its inverse.
                    const bool swap = v < 0.0;
                    if (swap)
                    {
                      v = -v;
                      inverted[e] = 1;
                    }
                    float * A = matrices[e].data_block();
                    // Also catches a non-finite volume from non-finite coordinates.
                    if (!(v >= kMinimumVolume))
                    {
                      volumes[e] = static_cast<float>(kMinimumVolume);
                      for (int j = 0; j < 4; ++j)
                      {
                        A[5 * j] = static_cast<float>(kMinimumVolume);
                      }
                      continue;
                    }
                    volumes[e] = static_cast<float>(v);
                    for (int j = 0; j < 4; ++j)
                    {
                      const int source = !swap ? j : (j == 0 ? 3 : (j == 3 ? 0 : j));
                      for (int a = 0; a < 4; ++a)
                      {
                        A[4 * j + a] = static_cast<float>(g.inverse[source][a]);
                      }
                    }
                  }
                });
  }

  // Re-orient inverted tetrahedra in the grid, on this thread: VTK grids are
  // not safe to write from several threads.
  for (unsigned int e = 0; e < n; ++e)
  {
    if (!inverted[e])
    {
      continue;
    }
    unsigned int *     id = m_ElementNodeIds.data() + 4 * static_cast<std::size_t>(e);
    const unsigned int first = id[0];
    id[0] = id[3];
    id[3] = first;
    const vtkIdType replacement[4] = { id[0], id[1], id[2], id[3] };
    m_Grid->ReplaceCell(e, 4, replacement);
  }

  m_Grid->BuildLinks();

  m_MatrixData = n > 0 ? &m_ElementMatrices[0] : nullptr;
  m_VolumeData = n > 0 ? &m_ElementVolumes[0] : nullptr;
  m_NumberOfElements = n;
  m_NumberOfNodes = nodes;
}

} // namespace vexa
