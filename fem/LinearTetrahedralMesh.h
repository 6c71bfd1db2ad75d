#ifndef vexa_LinearTetrahedralMesh_h
#define vexa_LinearTetrahedralMesh_h

#include "common/DynArray.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <memory>

namespace vexa
{

// The finite-element mesh of the generators: a VTK grid of linear tetrahedra
// with, per element, its volume and the inverse A of its coordinate matrix
//   M = [x0 x1 x2 x3; y0 y1 y2 y3; z0 z1 z2 z3; 1 1 1 1],
// so that the barycentric coordinates of a point p are A * (px, py, pz, 1).
//
// Element data, node coordinates, connectivity and node-to-element adjacency
// are copied into flat arrays once per SetVTKMesh, so that worker threads can
// read them at once (reading a VTK grid from several threads is not safe).
class LinearTetrahedralMesh
{
public:
  LinearTetrahedralMesh();
  virtual ~LinearTetrahedralMesh();

  LinearTetrahedralMesh(const LinearTetrahedralMesh &) = delete;
  LinearTetrahedralMesh &
  operator=(const LinearTetrahedralMesh &) = delete;

  // Takes a reference to the grid and recomputes the element data. Inverted
  // tetrahedra are re-oriented in the grid itself (nodes 0 and 3 exchanged);
  // the grid's point-to-cell links are built. A null grid empties the mesh.
  // Raises when a cell refers to a node the grid does not have.
  void
  SetVTKMesh(vtkUnstructuredGrid * grid);
  void
  SetVTKMesh(const vtkSmartPointer<vtkUnstructuredGrid> & grid);
  vtkUnstructuredGrid *
  GetVTKMesh() const;

  // Empties the element data and every flat copy; the grid stays referenced.
  // Afterwards the flat accessors describe a mesh without nodes or elements.
  void
  Clear();

  // Bounds-checked like DynArray: an index at or beyond the number of elements
  // raises "DynArray[i] access out of bounds, ...".
  float
  GetElementVolume(unsigned int e) const;
  // A * (x, y, z, 1) for a point of (at least) three coordinates.
  vnl_vector<float>
  ComputeShapeFunctions(unsigned int e, const vnl_vector<float> & point) const;
  // 4x3: row j is the gradient of node j's shape function.
  vnl_matrix<float>
  ComputeShapeFunctionDerivatives(unsigned int e) const;

  // Unchecked, thread-safe reads of the flat copies, for hot loops.
  unsigned int
  GetNumberOfElements() const
  {
    return m_NumberOfElements;
  }
  unsigned int
  GetNumberOfNodes() const
  {
    return m_NumberOfNodes;
  }
  // The cell has exactly four node ids.
  bool
  IsTetrahedron(unsigned int e) const
  {
    return m_IsTetrahedron[e] != 0;
  }
  // Four ids in the (possibly re-oriented) cell order; all zero for a cell
  // that is not a tetrahedron.
  const unsigned int *
  GetElementNodeIds(unsigned int e) const
  {
    return m_ElementNodeIds.get() + 4 * static_cast<std::size_t>(e);
  }
  // The 16 entries of A, row-major.
  const float *
  GetElementMatrixData(unsigned int e) const
  {
    return m_ElementMatrices.get() + 16 * static_cast<std::size_t>(e);
  }
  float
  GetElementVolumeData(unsigned int e) const
  {
    return m_VolumeData[e];
  }
  const double *
  GetNodeCoordinates(unsigned int i) const
  {
    return m_NodeCoordinates.get() + 3 * static_cast<std::size_t>(i);
  }
  // The cells that contain node i, in ascending cell id (a cell that lists a
  // node twice appears twice). The grid's own GetPointCells holds the same
  // cells in an order of its own (descending with VTK 9.1's static links), so
  // sums over these lists and over the grid's differ in rounding.
  const unsigned int *
  GetNodeElementsBegin(unsigned int i) const
  {
    return m_NodeElements.get() + m_NodeElementOffsets[i];
  }
  const unsigned int *
  GetNodeElementsEnd(unsigned int i) const
  {
    return m_NodeElements.get() + m_NodeElementOffsets[i + 1];
  }

  // Threads for the per-element computation of SetVTKMesh; 0 (the default)
  // takes the generators' default count. Results do not depend on it.
  void
  SetNumberOfThreads(unsigned int threads)
  {
    m_NumberOfThreads = threads;
  }
  unsigned int
  GetNumberOfThreads() const
  {
    return m_NumberOfThreads;
  }

private:
  void
  UpdateElementData();

  vtkSmartPointer<vtkUnstructuredGrid> m_Grid;

  // The element volumes' bounds check guards every checked accessor; the
  // matrices lie beside them, 16 floats per element (a vnl_matrix per element
  // would cost one heap block each).
  DynArray<float>          m_ElementVolumes;
  const float *            m_VolumeData = nullptr; // m_ElementVolumes' storage
  std::unique_ptr<float[]> m_ElementMatrices;

  unsigned int                     m_NumberOfElements = 0;
  unsigned int                     m_NumberOfNodes = 0;
  std::unique_ptr<unsigned char[]> m_IsTetrahedron;
  std::unique_ptr<unsigned int[]>  m_ElementNodeIds;
  std::unique_ptr<double[]>        m_NodeCoordinates;
  // CSR: the cells of node i are m_NodeElements[m_NodeElementOffsets[i] .. [i + 1]).
  std::unique_ptr<unsigned int[]> m_NodeElementOffsets;
  std::unique_ptr<unsigned int[]> m_NodeElements;

  unsigned int m_NumberOfThreads = 0;
};

} // namespace vexa

#endif
