#ifndef vexa_InfiltrationMesh_h
#define vexa_InfiltrationMesh_h

#include "masseffect/DomainMeshPoints.h"
#include "masseffect/TumorMassEffectGenerator.h"

#include <vtkSmartPointer.h>

class vtkUnstructuredGrid;

namespace vexa
{

// The meshing of the infiltration model: a domain mesh with nodes filling the
// tumour, where the concentration is held at 1, and the concentration it
// starts from.
class InfiltrationMesh
{
public:
  using Point3 = TumorMassEffectGenerator::Point3;
  using VectorType = TumorMassEffectGenerator::VectorType;

  // Every point of the initial mesh, the tumour voxels of the even lattice
  // and the tumour centres; the node ids of the latter two are appended to
  // tumorNodes (a merged point once per voxel or centre it took in).
  static vtkSmartPointer<vtkUnstructuredGrid>
  BuildDomainGrid(const DomainMeshInputs & inputs,
                  const DynArray<Point3> & tumorCenters,
                  DynArray<unsigned int> & tumorNodes);

  // The tumour mask smoothed as the concentration image starts.
  static FloatImageType::Pointer
  MakeInitialInfiltration(const LabelImageType * labels);

  // The image sampled at the nodes (0 outside it), normalised by its largest
  // nodal value and clamped to [0, 1]; raises when no node sees a positive
  // value.
  static VectorType
  SampleConcentration(const FloatImageType * infiltration, const LinearTetrahedralMesh & mesh);
};

} // namespace vexa

#endif
