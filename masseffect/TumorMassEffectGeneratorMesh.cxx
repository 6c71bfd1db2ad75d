// Distance maps, the simulation mesh and the node classes of
// TumorMassEffectGenerator: its state, kept up to date from MassEffectMesh.
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/DanielssonDistanceMap.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "fem/MeshGeneration.h"
#include "masseffect/DistanceMapSpline.h"
#include "masseffect/MassEffectMesh.h"

#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

#include <chrono>
#include <future>
#include <memory>

namespace vexa
{

// Replaces the labels and remakes the data derived from them. BuildSimulationMesh and
// ClassifyNodes also call it with the labels already held, to bring back missing maps, so it has
// to work when the argument is m_LabelImage itself.
void
TumorMassEffectGenerator::SetLabelImage(LabelImageType * labels)
{
  m_LabelImage = labels;
  // Dropped before the null test, so that clearing the labels, or an exception while the new maps
  // are made, leaves no map or spline of the old labels behind.
  m_BrainDistanceSpline = nullptr;
  m_BrainDistanceMap = nullptr;
  m_Surfaces.tumorDistance = nullptr;
  m_Surfaces.fluidDistance = nullptr;
  if (m_LabelImage.IsNull())
  {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // The tumour and fluid maps depend on the labels only; made here together
  // with the brain map so that the six single-threaded sweeps overlap.
  std::vector<FloatImageType::Pointer> maps =
    DanielssonDistanceMap::SignedOfMasks(m_LabelImage,
                                         { [](unsigned char l) { return l != OutsideLabel; },
                                           [](unsigned char l) { return l == TumorLabel; },
                                           [](unsigned char l) { return l == FluidLabel; } },
                                         this->ResolveThreads());
  // The maps come back in the order of the predicates above. The brain mask takes in every label
  // except OutsideLabel, so tumour and fluid voxels count as inside the brain.
  m_BrainDistanceMap = maps[0];
  m_Surfaces.tumorDistance = maps[1];
  m_Surfaces.fluidDistance = maps[2];
  m_PhaseTimes.distanceMaps = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fits the spline on the first call after SetLabelImage and returns the same one afterwards. There
// is no lock around the test, so two threads must not make that first call together. Setting the
// labels again drops the spline, so don't keep the reference across that.
const DistanceMapSpline &
TumorMassEffectGenerator::GetBrainDistanceSpline()
{
  if (!m_BrainDistanceSpline)
  {
    m_BrainDistanceSpline = std::make_shared<const DistanceMapSpline>(m_BrainDistanceMap, this->ResolveThreads());
  }
  return *m_BrainDistanceSpline;
}

bool
TumorMassEffectGenerator::EvaluateBrainDistanceGradient(const double * point, double * gradient)
{
  return this->GetBrainDistanceSpline().EvaluateGradient(point, gradient);
}

// Works on the classes stored by the last ClassifyNodes, which must therefore describe the current
// simulation mesh, with the rows of the displacement in the same node order.
void
TumorMassEffectGenerator::EnforceNodeTypes(MatrixType & displacement)
{
  MassEffectMesh::EnforceNodeTypes(
    displacement, m_Classes.nodeTypes, *m_SimulationMesh, this->GetBrainDistanceSpline());
}

// ClassifyNodes reads the centres stored here, so this has to run before it whenever the labels
// have changed.
void
TumorMassEffectGenerator::ComputeTumorCenters()
{
  m_Surfaces.tumorCenters = MassEffectMesh::ComputeTumorCenters(m_LabelImage);
}

// Gathers the meshing inputs held as members. The tumour distance is not among them:
// BuildSimulationMesh passes it separately, after it may have swapped in the constant map.
DomainMeshInputs
TumorMassEffectGenerator::GetDomainMeshInputs() const
{
  DomainMeshInputs inputs;
  inputs.labels = m_LabelImage;
  inputs.initialMesh = m_MeshSource.initialMesh;
  inputs.brainDistance = m_BrainDistanceMap;
  inputs.mergeTolerance = m_MeshSource.mergeTolerance;
  inputs.qhull = m_MeshSource.qhull;
  inputs.threads = this->ResolveThreads();
  return inputs;
}

void
TumorMassEffectGenerator::SetDomainMesh(vtkUnstructuredGrid * grid)
{
  m_DomainMesh.reset();
  m_DomainMesh = std::make_unique<LinearTetrahedralMesh>();
  m_DomainMesh->SetVTKMesh(grid);
}

// Makes sure the distance maps exist, settles which tumour map applies, and stores the grid built
// from them as the domain mesh.
void
TumorMassEffectGenerator::BuildSimulationMesh()
{
  if (m_Surfaces.tumorDistance.IsNull() || m_Surfaces.fluidDistance.IsNull())
  {
    this->SetLabelImage(m_LabelImage);
  }
  // Tumour distance: the map made with the brain map, or 1000 everywhere when
  // the labels hold no tumour.
  // The map may be shared with other stages, so it is replaced, not filled.
  const bool hasTumor = MassEffectMesh::HasLabel(m_LabelImage, TumorLabel);
  if (!hasTumor)
  {
    Log::GetInstance()->WriteString(">->->- WARNING: no tumor region detected\n");
    // The new image takes its grid from the map it replaces, which is why a tumour map must exist
    // even when there is no tumour. ClassifyNodes later fits its tumour spline to this constant
    // map.
    m_Surfaces.tumorDistance = NewImageOnGrid<FloatImageType>(m_Surfaces.tumorDistance);
    m_Surfaces.tumorDistance->FillBuffer(masseffect::NoTumorDistance);
  }
  this->SetDomainMesh(MassEffectMesh::BuildDomainGrid(this->GetDomainMeshInputs(), m_Surfaces.tumorDistance, hasTumor));
}

// Fits the three splines, passes them with the tumour centres to MassEffectMesh, and stores the
// resulting node labels, node types and tumour faces together, so that they all describe the same
// mesh.
void
TumorMassEffectGenerator::ClassifyNodes()
{
  if (m_Surfaces.tumorDistance.IsNull() || m_Surfaces.fluidDistance.IsNull())
  {
    this->SetLabelImage(m_LabelImage);
  }
  // The fluid and tumour splines are made beside the brain spline.
  const unsigned int threads = this->ResolveThreads();
  // Captures only the thread count, by value, so the tasks touch no member of the generator. The
  // raw map pointers stay good because m_Surfaces keeps the maps while the tasks run.
  auto makeSpline = [threads](const FloatImageType * map) { return std::make_unique<DistanceMapSpline>(map, threads); };
  std::future<std::unique_ptr<DistanceMapSpline>> fluidMade =
    std::async(std::launch::async, makeSpline, m_Surfaces.fluidDistance.GetPointer());
  std::future<std::unique_ptr<DistanceMapSpline>> tumorMade =
    std::async(std::launch::async, makeSpline, m_Surfaces.tumorDistance.GetPointer());
  // Made on the calling thread between the launches and the waits, so all three fits overlap. If
  // it throws, the destructors of the two futures wait for their tasks before the exception
  // leaves; an exception inside a task comes out of get().
  const DistanceMapSpline &                brain = this->GetBrainDistanceSpline();
  const std::unique_ptr<DistanceMapSpline> fluid = fluidMade.get();
  const std::unique_ptr<DistanceMapSpline> tumor = tumorMade.get();
  MassEffectMesh::NodeClasses              classes = MassEffectMesh::ClassifyNodes(
    *m_SimulationMesh, m_LabelImage, brain, *fluid, *tumor, m_Surfaces.tumorCenters, threads);
  m_Classes.nodeLabels = classes.labels;
  m_Classes.nodeTypes = std::move(classes.types);
  m_Surfaces.tumorFaces = classes.tumorFaces;
}

std::vector<TumorMassEffectGenerator::BoundaryFace>
TumorMassEffectGenerator::FindBoundaryFaces(const std::function<bool(unsigned int)> & include) const
{
  return MassEffectMesh::FindBoundaryFaces(*m_SimulationMesh, include);
}

// Moves the nodes and tetrahedralises the moved points afresh. The node types go in as they stand,
// so they must still belong to the simulation mesh that is about to be replaced.
void
TumorMassEffectGenerator::UpdateMesh(const DisplacementFieldType * inverseDeformation)
{
  const vtkSmartPointer<vtkPoints> points = MassEffectMesh::MoveNodes(
    *m_DomainMesh, *m_SimulationMesh, m_Classes.nodeTypes, inverseDeformation, m_BrainDistanceMap, m_NodePositions);
  this->SetSimulationGrid(BuildTetrahedralMesh(points, m_BrainDistanceMap, m_MeshSource.qhull));
}

} // namespace vexa
