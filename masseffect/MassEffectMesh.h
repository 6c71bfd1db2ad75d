#ifndef vexa_MassEffectMesh_h
#define vexa_MassEffectMesh_h

#include "masseffect/DistanceMapSpline.h"
#include "masseffect/DomainMeshPoints.h"
#include "masseffect/TumorMassEffectGenerator.h"

#include <vtkSmartPointer.h>

#include <array>
#include <functional>
#include <vector>

class vtkPoints;
class vtkUnstructuredGrid;

namespace vexa
{

// The meshing of the mass-effect model: the domain mesh over the brain and the
// tumour, the tissue labels of nodes and elements, the node classes that carry
// the boundary conditions, and the moves of the nodes with the tissue between
// load steps. The generator holds the results as its state.
class MassEffectMesh
{
public:
  using Point3 = TumorMassEffectGenerator::Point3;
  using MatrixType = TumorMassEffectGenerator::MatrixType;
  using TumorFace = TumorMassEffectGenerator::TumorFace;

  // The centroid of every face-connected tumour component, in the order of the
  // components' labels.
  static DynArray<Point3>
  ComputeTumorCenters(const LabelImageType * labels);

  // 1 in the tumour, 0 elsewhere, on the label image's grid.
  static FloatImageType::Pointer
  MakeTumorMask(const LabelImageType * labels);
  // The points of the iso-surface at 1 of the tumour mask, x, y, z each.
  static std::vector<double>
  ComputeTumorSurfacePoints(const LabelImageType * labels);
  // The points of the iso-surface at 1 of a mask over any region of a grid.
  static std::vector<double>
  ComputeIsoSurfacePoints(const FloatImageType * mask);

  // The domain mesh of a mass-effect run: the initial mesh's points outside
  // the tumour, the voxels just inside its boundary and its iso-surface (the
  // latter two only with hasTumor), tetrahedralised and clipped to the brain.
  static vtkSmartPointer<vtkUnstructuredGrid>
  BuildDomainGrid(const DomainMeshInputs & inputs, const FloatImageType * tumorDistance, bool hasTumor);

  // Whether any voxel carries the code.
  static bool
  HasLabel(const LabelImageType * labels, unsigned char code);

  // The majority label code of each cell's nodes, the lowest code winning
  // ties; raises for a node code outside the label codes.
  static DynArray<unsigned char>
  ComputeElementLabels(const LinearTetrahedralMesh & mesh, const DynArray<unsigned char> & nodeLabels);

  // What the boundary conditions and the pressure load are set from.
  struct NodeClasses
  {
    // The label code at each node (0 outside the label image).
    DynArray<unsigned char> labels;
    // A TumorMassEffectGenerator::NodeType per node.
    std::vector<int> types;
    // The faces of the cells with three nodes on the tumour surface, oriented
    // away from the nearest tumour centre.
    DynArray<TumorFace> tumorFaces;
  };
  // Nodes outside the image or the brain are fixed, those on the brain
  // surface slide, those on the fluid surface are free and those on the
  // tumour surface carry the pressure. The distance maps are signed,
  // negative inside. The splines are read on `threads` workers (0: every core).
  static NodeClasses
  ClassifyNodes(const LinearTetrahedralMesh & mesh,
                const LabelImageType *        labels,
                const DistanceMapSpline &     brainDistance,
                const DistanceMapSpline &     fluidDistance,
                const DistanceMapSpline &     tumorDistance,
                const DynArray<Point3> &      tumorCenters,
                unsigned int                  threads = 0);

  // Fixed nodes (types[i]) do not move and sliding ones lose the component of
  // their displacement along the brain surface's normal; the rows of the
  // displacement are the mesh's nodes.
  static void
  EnforceNodeTypes(MatrixType &                  displacement,
                   const std::vector<int> &      types,
                   const LinearTetrahedralMesh & mesh,
                   const DistanceMapSpline &     brainDistance);

  // The faces of the tetrahedra that include(e) accepts which no other such
  // tetrahedron shares, in ascending order of their sorted node ids.
  using BoundaryFace = TumorMassEffectGenerator::BoundaryFace;
  static std::vector<BoundaryFace>
  FindBoundaryFaces(const LinearTetrahedralMesh & mesh, const std::function<bool(unsigned int)> & include);

  // The nodes of the next simulation mesh: node i at X_i + v(X_i), X_i its
  // healthy position in the domain mesh and v the accumulated forward
  // displacement, unless it is fixed, v is not defined there or the move
  // would leave the brain; then it keeps its current position. The positions
  // are also written to nodePositions (one row per node).
  static vtkSmartPointer<vtkPoints>
  MoveNodes(const LinearTetrahedralMesh & domain,
            const LinearTetrahedralMesh & current,
            const std::vector<int> &      types,
            const DisplacementFieldType * inverseDeformation,
            const FloatImageType *        brainDistance,
            MatrixType &                  nodePositions);
};

} // namespace vexa

#endif
