#ifndef vexa_DomainMeshPoints_h
#define vexa_DomainMeshPoints_h

#include "common/ImageTypes.h"

#include <itkPoint.h>
#include <vtkSmartPointer.h>
#include <vtkType.h>

class vtkPointLocator;
class vtkPoints;
class vtkUnstructuredGrid;

namespace vexa
{

// What both generators build their domain mesh from.
struct DomainMeshInputs
{
  const LabelImageType * labels = nullptr;
  vtkUnstructuredGrid *  initialMesh = nullptr;
  // Negative inside the brain; the mesh keeps the tetrahedra inside it.
  const FloatImageType * brainDistance = nullptr;
  float                  mergeTolerance = 0.5f;
  bool                   qhull = true;
  // Workers of the passes over the volumes.
  unsigned int threads = 1;
};

// The point set of a new domain mesh, with room for the initial mesh's points
// and a locator over the label image's physical box that merges points closer
// than the merge tolerance, so that a point given twice becomes one node.
class DomainMeshPoints
{
public:
  explicit DomainMeshPoints(const DomainMeshInputs & inputs);
  ~DomainMeshPoints();
  DomainMeshPoints(const DomainMeshPoints &) = delete;
  DomainMeshPoints &
  operator=(const DomainMeshPoints &) = delete;

  // The id of the point at x: a new one unless one lies within the merge
  // tolerance.
  vtkIdType
  Insert(const double * x);
  vtkIdType
  Insert(const itk::Point<double, 3> & p);

  // The tetrahedralisation of the points so far, clipped to the brain.
  vtkSmartPointer<vtkUnstructuredGrid>
  Tetrahedralize() const;

private:
  DomainMeshInputs                 m_Inputs;
  vtkSmartPointer<vtkPoints>       m_Points;
  vtkSmartPointer<vtkPointLocator> m_Locator;
};

} // namespace vexa

#endif
