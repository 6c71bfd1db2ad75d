#ifndef vexa_MeshGeneration_h
#define vexa_MeshGeneration_h

#include "common/ImageTypes.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

class vtkPoints;

namespace vexa
{

// Delaunay tetrahedral mesh of a point set, restricted to a domain.
//
// The points are first moved by less than 0.05 in each axis, with three
// open-uniform draws of the process-wide RandomGenerator per point, in point
// order, on the calling thread, so that no four points are cospherical. The
// perturbed points are triangulated with qhull (useQhull) or vtkDelaunay3D,
// and a tetrahedron is kept when the centroid of its unperturbed nodes lies
// inside the domain image's buffer where the linearly interpolated domain value
// is at most -0.1 (the domain is negative inside, e.g. a signed distance map).
//
// The result's points are the perturbed points in input order, including those
// left in no tetrahedron; its point-to-cell links are built. `threads` sets the
// threads of the domain test (0: the generators' default); the result does not
// depend on it. Raises when points or domain are missing.
vtkSmartPointer<vtkUnstructuredGrid>
BuildTetrahedralMesh(vtkPoints * points, const FloatImageType * domain, bool useQhull);
vtkSmartPointer<vtkUnstructuredGrid>
BuildTetrahedralMesh(vtkPoints * points, const FloatImageType * domain, bool useQhull, unsigned int threads);

// Delaunay tetrahedralisation with qhull ("qhull d QJ "): one tetrahedron per
// lower facet of the points lifted onto the paraboloid. The grid shares the
// given points and has its links built. A qhull error (qhull prints its own
// message, e.g. for fewer than five points) ends only that qhull run, leaving a
// grid without cells.
vtkSmartPointer<vtkUnstructuredGrid>
QhullTetrahedralize(vtkPoints * points);

} // namespace vexa

#endif
