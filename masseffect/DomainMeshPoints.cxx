/*
 * Gathers points for a domain mesh and hands them to the tetrahedralisation. The constructor sizes
 * a locator to the label image's box; each insertion then goes through that locator, which writes
 * into the shared point set and returns an id. Callers insert all the points first and ask for the
 * mesh last, since points added later are not in a mesh already built.
 */
#include "masseffect/DomainMeshPoints.h"

#include "fem/MeshGeneration.h"

#include <vtkPointLocator.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

#include <algorithm>

namespace vexa
{

namespace
{

// The physical box of the label image, from the corner voxel's position over
// size x spacing along each (possibly rotated) axis.
void
ComputeImageBounds(const LabelImageType * labels, double bounds[6])
{
  const auto &          size = labels->GetLargestPossibleRegion().GetSize();
  const auto &          start = labels->GetLargestPossibleRegion().GetIndex();
  itk::Point<double, 3> low;
  labels->TransformIndexToPhysicalPoint(start, low);
  // The box starts as the single corner point and can only grow in the loop below.
  for (unsigned int k = 0; k < 3; ++k)
  {
    bounds[2 * k] = bounds[2 * k + 1] = low[k];
  }
  // Accumulate the corners of the box spanned by the three edge vectors.
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    itk::Vector<double, 3> edge;
    for (unsigned int k = 0; k < 3; ++k)
    {
      edge[k] = ((corner >> k) & 1u) ? static_cast<double>(size[k]) * labels->GetSpacing()[k] : 0.0;
    }
    // The direction matrix turns the edge into physical axes. For a 90 degree rotation about z, an
    // edge of 100 mm along the first image axis becomes 100 mm along y.
    const itk::Vector<double, 3> offset = labels->GetDirection() * edge;
    for (unsigned int k = 0; k < 3; ++k)
    {
      bounds[2 * k] = std::min(bounds[2 * k], low[k] + offset[k]);
      bounds[2 * k + 1] = std::max(bounds[2 * k + 1], low[k] + offset[k]);
    }
  }
}

} // namespace

// Only reserves room for the initial mesh's points; inserting them is left to the caller. The
// inputs are copied as plain pointers, so the brain distance map must live until the last call of
// Tetrahedralize.
DomainMeshPoints::DomainMeshPoints(const DomainMeshInputs & inputs)
  : m_Inputs(inputs)
  , m_Points(vtkSmartPointer<vtkPoints>::New())
  , m_Locator(vtkSmartPointer<vtkPointLocator>::New())
{
  const vtkIdType initialPoints = m_Inputs.initialMesh->GetNumberOfPoints();
  m_Points->Allocate(initialPoints, 1000);
  double bounds[6];
  ComputeImageBounds(m_Inputs.labels, bounds);
  // InitPointInsertion derives the merge distance from the tolerance, so the order of these two
  // calls matters.
  m_Locator->SetTolerance(m_Inputs.mergeTolerance);
  m_Locator->InitPointInsertion(m_Points, bounds, initialPoints);
}

DomainMeshPoints::~DomainMeshPoints() = default;

// An existing point is never moved: with a tolerance of 0.5, a point 0.3 away from it returns its
// id and the new coordinates are dropped.
vtkIdType
DomainMeshPoints::Insert(const double * x)
{
  double    copy[3] = { x[0], x[1], x[2] };
  vtkIdType id = -1;
  m_Locator->InsertUniquePoint(copy, id);
  return id;
}

vtkIdType
DomainMeshPoints::Insert(const itk::Point<double, 3> & p)
{
  const double x[3] = { p[0], p[1], p[2] };
  return this->Insert(x);
}

vtkSmartPointer<vtkUnstructuredGrid>
DomainMeshPoints::Tetrahedralize() const
{
  return BuildTetrahedralMesh(m_Points, m_Inputs.brainDistance, m_Inputs.qhull);
}

} // namespace vexa
