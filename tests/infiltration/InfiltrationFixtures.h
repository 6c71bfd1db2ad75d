#ifndef vexa_tests_InfiltrationFixtures_h
#define vexa_tests_InfiltrationFixtures_h

#include "masseffect/MassEffectFixtures.h"

#include "common/RandomGenerator.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include <itkImageRegionIterator.h>

#include <gtest/gtest.h>

#include <string>

namespace vexa_test
{

using vexa::TensorImageType;

// Sets up the infiltration generator's protected state the way a run would, for the tests.
class InfiltrationGenerator : public vexa::TumorEdemaInfiltrationGenerator
{
public:
  // A fixed mesh with the given current labels and tensors, the way the
  // diffusion sees them after a load.
  void
  UseGrid(vtkUnstructuredGrid * grid, LabelImageType * labels, TensorImageType * tensors)
  {
    this->SetSimulationGrid(grid);
    m_CurrentLabels = labels;
    m_CurrentDTImage = tensors;
  }

  // The steps of ComputeInfiltration up to the first update: mesh, node
  // classification, initial concentration and diffusion system.
  void
  PrepareRun()
  {
    m_CurrentLabels = m_LabelImage;
    m_CurrentDTImage = m_DTImage;
    this->ComputeTumorCenters();
    this->BuildSimulationMesh();
    this->SetSimulationGrid(m_DomainMesh->GetVTKMesh());
    this->ClassifyNodes();
    this->InitializeConcentration();
    this->PrepareDiffusion();
  }

  VectorType &
  Concentration()
  {
    return m_Concentration;
  }
  vexa::DynArray<unsigned int> &
  TumorNodes()
  {
    return m_TumorNodes;
  }
  const std::vector<float> &
  LumpedMass()
  {
    return this->GetDiffusionOperator().GetLumpedMass();
  }
  const std::vector<float> &
  Diagonal()
  {
    return this->GetDiffusionOperator().GetDiagonal();
  }
  vexa::LinearTetrahedralMesh *
  Domain() const
  {
    return m_DomainMesh.get();
  }
  LabelImageType *
  CurrentLabels() const
  {
    return m_CurrentLabels;
  }
  TensorImageType *
  CurrentTensors() const
  {
    return m_CurrentDTImage;
  }
  const std::vector<Matrix3> &
  ElementTensors() const
  {
    return m_ElementTensors;
  }
  // The fields and the step field of a run, as ComputeInfiltration makes them.
  void
  MakeFields()
  {
    auto field = [this](bool zero)
    {
      DisplacementFieldType::Pointer f = DisplacementFieldType::New();
      f->CopyInformation(m_LabelImage);
      f->SetRegions(m_LabelImage->GetLargestPossibleRegion());
      f->Allocate();
      if (zero)
      {
        f->FillBuffer(itk::Vector<float, 3>(0.0f));
      }
      return f;
    };
    m_NodePositions.set_size(m_DomainMesh->GetNumberOfNodes(), 3);
    m_NodePositions.fill(0.0f);
    m_DeformationField = field(true);
    m_InverseDeformationField = field(true);
    m_StepField = field(false);
  }
};

// A tensor volume holding the same tensor (upper triangle xx, xy, xz, yy,
// yz, zz) in every voxel, on the grid of `grid`.
inline TensorImageType::Pointer
MakeUniformTensors(const itk::ImageBase<3> * grid, const std::array<float, 6> & tensor)
{
  TensorImageType::Pointer image = TensorImageType::New();
  image->CopyInformation(grid);
  image->SetRegions(grid->GetLargestPossibleRegion());
  image->Allocate();
  vexa::DiffusionTensor t;
  for (unsigned int k = 0; k < 6; ++k)
  {
    t.SetElement(k, tensor[k]);
  }
  image->FillBuffer(t);
  return image;
}

// The box [origin, origin + (nx, ny, nz) h] cut into cubes of side h, each
// split into the six tetrahedra around its main diagonal. Node (i, j, k) has
// id i + (nx + 1) (j + (ny + 1) k).
inline vtkSmartPointer<vtkUnstructuredGrid>
MakeBoxMesh(int nx, int ny, int nz, double h, std::array<double, 3> origin = { 0, 0, 0 })
{
  std::vector<std::array<double, 3>> points;
  for (int k = 0; k <= nz; ++k)
  {
    for (int j = 0; j <= ny; ++j)
    {
      for (int i = 0; i <= nx; ++i)
      {
        points.push_back({ origin[0] + i * h, origin[1] + j * h, origin[2] + k * h });
      }
    }
  }
  auto      id = [nx, ny](int i, int j, int k) { return vtkIdType(i + (nx + 1) * (j + (ny + 1) * k)); };
  const int axes[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
  std::vector<std::array<vtkIdType, 4>> cells;
  for (int k = 0; k < nz; ++k)
  {
    for (int j = 0; j < ny; ++j)
    {
      for (int i = 0; i < nx; ++i)
      {
        for (const auto & order : axes)
        {
          int                      c[3] = { i, j, k };
          std::array<vtkIdType, 4> cell;
          cell[0] = id(c[0], c[1], c[2]);
          for (int s = 0; s < 3; ++s)
          {
            ++c[order[s]];
            cell[s + 1] = id(c[0], c[1], c[2]);
          }
          cells.push_back(cell);
        }
      }
    }
  }
  return MakeGrid(points, cells);
}

// The cube [origin, origin + n h]^3 as a box mesh of n^3 cubes.
inline vtkSmartPointer<vtkUnstructuredGrid>
MakeCubeMesh(int n, double h, std::array<double, 3> origin = { 0, 0, 0 })
{
  return MakeBoxMesh(n, n, n, h, origin);
}

// Initial mesh points on a lattice of the given step over [first, last]^3,
// each moved by a fixed pseudo-random offset of up to 0.3 step per axis. A
// plain lattice has eight cospherical points per cell, whose Delaunay cells
// include slivers that make the diffusion system very stiff. Started at an
// odd position, the lattice lies between the tumour nodes the generator adds
// on the even voxels: points just beyond the merge tolerance of a tumour node
// make slivers at the tumour surface, where the concentration is steep, and
// one such sliver can carry much of the (volume-independent) body-force load.
inline vtkSmartPointer<vtkUnstructuredGrid>
MakeJitteredLattice(int first, int last, int step)
{
  std::vector<std::array<double, 3>> points;
  unsigned int                       state = 12345u;
  auto                               offset = [&]()
  {
    state = state * 1103515245u + 12345u;
    return 0.3 * step * (((state >> 8) & 0xffffu) / 65535.0 * 2.0 - 1.0);
  };
  for (int z = first; z <= last; z += step)
  {
    for (int y = first; y <= last; y += step)
    {
      for (int x = first; x <= last; x += step)
      {
        const double dx = offset(), dy = offset(), dz = offset();
        points.push_back({ x + dx, y + dy, z + dz });
      }
    }
  }
  return MakeGrid(points, {});
}

inline bool
Contains(const std::string & text, const std::string & part)
{
  return text.find(part) != std::string::npos;
}

// The texts of a vexa::Exception raised by f, with standard error captured.
template<typename F>
std::string
ErrorText(F && f)
{
  testing::internal::CaptureStderr();
  std::string text = "no exception";
  try
  {
    f();
  }
  catch (const vexa::Exception & e)
  {
    text = e.what();
  }
  testing::internal::GetCapturedStderr();
  return text;
}

} // namespace vexa_test

#endif
