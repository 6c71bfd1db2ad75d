/*
 * Supplies the synthetic images, grids and generator access that the mass effect tests build on.
 * Images come from a function of the voxel index, grids from explicit points and tetrahedra, and
 * both are handed to a generator subclass that opens up its protected state. A test can thus enter
 * a run midway, by setting meshes, classes or fields directly, provided it sets what the later
 * step reads first.
 */
#ifndef vexa_tests_MassEffectFixtures_h
#define vexa_tests_MassEffectFixtures_h

#include "common/DanielssonDistanceMap.h"
#include "masseffect/MassEffectMesh.h"
#include "masseffect/TumorMassEffectGenerator.h"
#include "warp/FieldFixtures.h"

#include <itkImageRegionIteratorWithIndex.h>
#include <vtkCellType.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <array>
#include <functional>
#include <vector>

namespace vexa_test
{

using vexa::DisplacementFieldType;
using vexa::FloatImageType;
using vexa::LabelImageType;

// Sets up the generator's protected state the way a run would, for the tests.
class TestGenerator : public vexa::TumorMassEffectGenerator
{
public:
  void
  SetGrid(vtkUnstructuredGrid * grid)
  {
    this->SetSimulationGrid(grid);
  }
  // The element labels from the node labels, as a load step makes them
  // before its solve.
  void
  LabelElementsFromNodes()
  {
    this->ComputeElementLabels();
  }
  // A run's mesh, node classes and first loads, as its first load step
  // solves them.
  void
  PrepareFirstLoadStep()
  {
    // The two timings are required by the call and then dropped. The forces come last because they
    // depend on the mesh and the classes that the call above sets up.
    double meshBuild = 0.0, classification = 0.0;
    this->BuildAndClassifyMesh(meshBuild, classification);
    this->ComputeForces(m_Forces);
  }
  // The simulation mesh becomes the domain mesh as well (as after BuildSimulationMesh).
  void
  UseDomainAsSimulationMesh()
  {
    // Needs SetDomainGrid, or a run that built the domain mesh, beforehand: the pointer is
    // dereferenced without a test.
    this->SetSimulationGrid(m_DomainMesh->GetVTKMesh());
  }
  void
  SetDomainGrid(vtkUnstructuredGrid * grid)
  {
    // A new mesh object replaces the old one, so a pointer obtained earlier from Domain() no
    // longer points to a live mesh.
    m_DomainMesh = std::make_unique<vexa::LinearTetrahedralMesh>();
    m_DomainMesh->SetVTKMesh(grid);
  }
  vexa::LinearTetrahedralMesh *
  Domain() const
  {
    // The generator keeps ownership; the result is null as long as no domain mesh exists.
    return m_DomainMesh.get();
  }
  // This and the accessors below return references to the generator's own members, so a test's
  // writes are what the next step reads. Nothing here resizes them: the caller has to match them
  // to the mesh's nodes or elements.
  vexa::DynArray<unsigned char> &
  NodeLabels()
  {
    return m_Classes.nodeLabels;
  }
  vexa::DynArray<unsigned char> &
  ElementLabels()
  {
    return m_Classes.elementLabels;
  }
  std::vector<int> &
  NodeTypes()
  {
    return m_Classes.nodeTypes;
  }
  vexa::DynArray<TumorFace> &
  TumorFaces()
  {
    return m_Surfaces.tumorFaces;
  }
  vexa::DynArray<Point3> &
  TumorCenters()
  {
    return m_Surfaces.tumorCenters;
  }
  MatrixType &
  Forces()
  {
    return m_Forces;
  }
  MatrixType &
  Displacement()
  {
    return m_Displacement;
  }
  MatrixType &
  NodePositions()
  {
    return m_NodePositions;
  }
  void
  SetFields(DisplacementFieldType * deformation, DisplacementFieldType * inverse)
  {
    m_DeformationField = deformation;
    m_InverseDeformationField = inverse;
  }
};

// The label function receives voxel indices, not physical coordinates, so spacing and origin do
// not change the pattern. The spacing is the same along all axes; a test that needs unequal ones
// sets them on the result.
inline LabelImageType::Pointer
MakeLabels(unsigned int                                      nx,
           unsigned int                                      ny,
           unsigned int                                      nz,
           const std::function<unsigned char(int, int, int)> label,
           double                                            spacing = 1.0,
           std::array<double, 3>                             origin = { 0, 0, 0 })
{
  LabelImageType::Pointer  image = LabelImageType::New();
  LabelImageType::SizeType size = { { nx, ny, nz } };
  image->SetRegions(size);
  LabelImageType::SpacingType s;
  s.Fill(spacing);
  image->SetSpacing(s);
  LabelImageType::PointType o;
  o[0] = origin[0];
  o[1] = origin[1];
  o[2] = origin[2];
  image->SetOrigin(o);
  image->Allocate();
  // Allocate leaves the pixels uninitialized, which does no harm because this loop writes every
  // one.
  itk::ImageRegionIteratorWithIndex<LabelImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    it.Set(label(static_cast<int>(i[0]), static_cast<int>(i[1]), static_cast<int>(i[2])));
  }
  return image;
}

// Each cell lists four positions in the point list, counted from 0 and not checked here. With no
// cells the grid holds points only.
inline vtkSmartPointer<vtkUnstructuredGrid>
MakeGrid(const std::vector<std::array<double, 3>> & points, const std::vector<std::array<vtkIdType, 4>> & cells)
{
  vtkNew<vtkPoints> p;
  for (const auto & x : points)
  {
    p->InsertNextPoint(x[0], x[1], x[2]);
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  // The grid holds its own reference to the points, so they outlive the local handle.
  grid->SetPoints(p);
  for (const auto & c : cells)
  {
    grid->InsertNextCell(VTK_TETRA, 4, c.data());
  }
  return grid;
}

// Points only (no cells): what BuildSimulationMesh reads of an initial mesh.
inline vtkSmartPointer<vtkUnstructuredGrid>
MakeLatticePoints(int first, int last, int step)
{
  std::vector<std::array<double, 3>> points;
  // The upper bound is reached only if the step fits: 2 to 21 by 3 ends at 20. The points run with
  // x fastest, then y, then z.
  for (int z = first; z <= last; z += step)
  {
    for (int y = first; y <= last; y += step)
    {
      for (int x = first; x <= last; x += step)
      {
        points.push_back({ double(x), double(y), double(z) });
      }
    }
  }
  return MakeGrid(points, {});
}

// A homogeneous cube of white matter (label 1) in a 0 border, with a spherical
// tumour (label 5) at the centre of an n^3 grid of unit spacing.
inline LabelImageType::Pointer
MakeBlockWithTumor(int n, int border, double radius)
{
  // For an even n the centre falls between voxels, at 11.5 for n = 24, and the nearest voxel has
  // r2 = 0.75. A radius of 0 therefore gives no tumour at all, while an odd n would give a single
  // voxel.
  const double c = (n - 1) / 2.0;
  return MakeLabels(n,
                    n,
                    n,
                    [=](int x, int y, int z) -> unsigned char
                    {
                      // The border is tested first, so a large radius cannot put tumour into it.
                      // With n = 24 and a border of 2 the block covers indices 2 to 21.
                      if (x < border || y < border || z < border || x >= n - border || y >= n - border ||
                          z >= n - border)
                      {
                        return 0;
                      }
                      const double r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
                      return r2 <= radius * radius ? 5 : 1;
                    });
}

// The node classes of a mesh over the labels, from the signed distance maps
// a run makes of them.
inline vexa::MassEffectMesh::NodeClasses
ClassifyNodesOf(const vexa::LinearTetrahedralMesh &                  mesh,
                const LabelImageType *                               labels,
                const vexa::DynArray<vexa::MassEffectMesh::Point3> & tumorCenters,
                unsigned int                                         threads = 2)
{
  using Generator = vexa::TumorMassEffectGenerator;
  // The order of the masks decides which spline is which below. The first takes in everything but
  // the outside label, so tumour and fluid count as brain there.
  const std::vector<FloatImageType::Pointer> maps =
    vexa::DanielssonDistanceMap::SignedOfMasks(labels,
                                               { [](unsigned char l) { return l != Generator::OutsideLabel; },
                                                 [](unsigned char l) { return l == Generator::FluidLabel; },
                                                 [](unsigned char l) { return l == Generator::TumorLabel; } },
                                               2);
  const vexa::DistanceMapSpline brain(maps[0], 2), fluid(maps[1], 2), tumor(maps[2], 2);
  // The thread argument reaches only this call; maps and splines use a fixed setting, so tests
  // that vary it compare the classification alone.
  return vexa::MassEffectMesh::ClassifyNodes(mesh, labels, brain, fluid, tumor, tumorCenters, threads);
}

} // namespace vexa_test

#endif
