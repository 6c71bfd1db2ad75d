#ifndef vexa_MeshFileReader_h
#define vexa_MeshFileReader_h

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

namespace vexa
{

// Reads the dataset's legacy VTK unstructured grid. Before VTK sees the file,
// every count it announces (points, cells, offsets, connectivity, cell types)
// must fit the file's size, so that a damaged count cannot make the reader
// allocate without bound; after reading, the grid must have points and
// cells, every point finite, as many cell types as cells, and every cell's
// node ids among the points. Raises vexa::Exception naming the file.
vtkSmartPointer<vtkUnstructuredGrid>
ReadMeshFile(const std::string & fileName);

// Largest mesh file read.
constexpr unsigned long long kMaximumMeshFileBytes = 1ull << 30;

} // namespace vexa

#endif
