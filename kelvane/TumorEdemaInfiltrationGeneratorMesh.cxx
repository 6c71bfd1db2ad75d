// The simulation mesh of TumorEdemaInfiltrationGenerator, with extra nodes in
// the tumour, and the initial concentration.
#include "kelvane/TumorEdemaInfiltrationGenerator.h"

#include "common/Exception.h"
#include "kelvane/MeshGeneration.h"

#include <itkDiscreteGaussianImageFilter.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>

#include <vtkNew.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

#include <algorithm>

namespace vexa
{

namespace
{

// The physical box of the label image, from the corner voxel's position over
// size x spacing along each (possibly rotated) axis: the extent the point
// locator must cover, the same box the mass-effect mesh uses.
void
ComputeImageBounds(const LabelImageType * labels, double bounds[6])
{
  // The start index is the region's own, which need not be 0, and the position is that of the
  // voxel's centre.
  const auto &          size = labels->GetLargestPossibleRegion().GetSize();
  const auto &          start = labels->GetLargestPossibleRegion().GetIndex();
  itk::Point<double, 3> low;
  labels->TransformIndexToPhysicalPoint(start, low);
  for (unsigned int k = 0; k < 3; ++k)
  {
    bounds[2 * k] = bounds[2 * k + 1] = low[k];
  }
  // The three bits of corner choose which edges are added: corner 5 (binary 101) takes the edges
  // along axes 0 and 2. With a rotated image an edge can run towards negative coordinates, so both
  // the minimum and the maximum are taken over all eight corners.
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    itk::Vector<double, 3> edge;
    for (unsigned int k = 0; k < 3; ++k)
    {
      edge[k] = ((corner >> k) & 1u) ? size[k] * labels->GetSpacing()[k] : 0.0;
    }
    const itk::Vector<double, 3> offset = labels->GetDirection() * edge;
    for (unsigned int k = 0; k < 3; ++k)
    {
      bounds[2 * k] = std::min(bounds[2 * k], low[k] + offset[k]);
      bounds[2 * k + 1] = std::max(bounds[2 * k + 1], low[k] + offset[k]);
    }
  }
}

} // namespace

// Collects the nodes in one point set, first the initial mesh's points, then the tumour voxels and
// the tumour centres, and builds m_DomainMesh from it. m_TumorNodes is filled along the way with
// the ids the locator gives, so it and the mesh belong together and must be rebuilt together.
void
TumorEdemaInfiltrationGenerator::BuildSimulationMesh()
{
  const vtkIdType   initialPoints = m_InitialMesh->GetNumberOfPoints();
  vtkNew<vtkPoints> points;
  points->Allocate(initialPoints, 1000);
  double bounds[6];
  ComputeImageBounds(m_LabelImage, bounds);
  vtkNew<vtkPointLocator> locator;
  // Must come before InitPointInsertion, which derives its merge distance from the tolerance.
  locator->SetTolerance(m_MergeTolerance);
  locator->InitPointInsertion(points, bounds, initialPoints);

  // Ids from an earlier mesh would point at unrelated nodes of the new one.
  m_TumorNodes.Clear();
  // Inserted first, so that these points keep their positions and tumour voxels close to them
  // merge into them, not the other way round. The id is not needed here.
  for (vtkIdType i = 0; i < initialPoints; ++i)
  {
    double x[3];
    m_InitialMesh->GetPoint(i, x);
    vtkIdType id;
    locator->InsertUniquePoint(x, id);
  }

  // Tumour voxels of the even lattice: a node every second voxel, so that the
  // concentration held at 1 fills the tumour. A voxel merged into an existing
  // point makes that point a tumour node.
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const LabelImageType::IndexType & index = it.GetIndex();
    // The parity is that of the image index, not of the offset from the region's start. Voxel (4,
    // 6, 2) is taken and (4, 5, 2) is not, which leaves one voxel in eight of a solid tumour.
    if (it.Get() != TumorLabel || index[0] % 2 != 0 || index[1] % 2 != 0 || index[2] % 2 != 0)
    {
      continue;
    }
    itk::Point<double, 3> p;
    m_LabelImage->TransformIndexToPhysicalPoint(index, p);
    double    x[3] = { p[0], p[1], p[2] };
    vtkIdType id = -1;
    locator->InsertUniquePoint(x, id);
    if (id >= 0)
    {
      // Appended whether the point is new or merged, so two insertions that end in the same point
      // list its id twice.
      m_TumorNodes.Append(static_cast<unsigned int>(id));
    }
  }
  // The centres are inserted whatever their lattice position, so a tumour too small to hold an
  // even voxel still gets a node from a given centre.
  for (unsigned int c = 0; c < m_TumorCenters.GetSize(); ++c)
  {
    double    x[3] = { m_TumorCenters[c][0], m_TumorCenters[c][1], m_TumorCenters[c][2] };
    vtkIdType id = -1;
    locator->InsertUniquePoint(x, id);
    if (id >= 0)
    {
      m_TumorNodes.Append(static_cast<unsigned int>(id));
    }
  }

  // Dropping the old mesh first keeps two meshes from being in memory at once while the new one is
  // built.
  m_DomainMesh.reset();
  m_DomainMesh = std::make_unique<LinearTetrahedralMesh>();
  // The ids in m_TumorNodes are positions in points, so they name the right mesh nodes only as
  // long as BuildTetrahedralMesh keeps the point numbering.
  m_DomainMesh->SetVTKMesh(BuildTetrahedralMesh(points, m_BrainDistanceMap, m_QHullFlag));
}

// Turns the tumour label into a 0/1 mask, blurs it, samples the blurred image at the mesh nodes
// and scales the samples so that the largest is 1. The unscaled blurred image stays in
// m_InfiltrationImage. BuildSimulationMesh sets m_DomainMesh, while this method reads
// m_SimulationMesh, which must therefore refer to the current mesh before the call.
void
TumorEdemaInfiltrationGenerator::InitializeConcentration()
{
  FloatImageType::Pointer mask = FloatImageType::New();
  mask->CopyInformation(m_LabelImage);
  mask->SetRegions(m_LabelImage->GetLargestPossibleRegion());
  mask->Allocate();
  {
    itk::ImageRegionConstIterator<LabelImageType> in(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
    itk::ImageRegionIterator<FloatImageType>      out(mask, m_LabelImage->GetLargestPossibleRegion());
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      out.Set(in.Get() == TumorLabel ? 1.0f : 0.0f);
    }
  }
  using GaussianType = itk::DiscreteGaussianImageFilter<FloatImageType, FloatImageType>;
  GaussianType::Pointer gaussian = GaussianType::New();
  gaussian->SetInput(mask);
  // The filter uses the image spacing by default, so the variance is in squared physical units: a
  // standard deviation of about 1.41 mm for spacings in mm.
  gaussian->SetVariance(2.0);
  gaussian->Update();
  m_InfiltrationImage = gaussian->GetOutput();
  // Cuts the image loose from the filter, which is released just below.
  m_InfiltrationImage->DisconnectPipeline();
  gaussian = nullptr;
  mask = nullptr;

  using InterpolatorType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
  InterpolatorType::Pointer interpolator = InterpolatorType::New();
  interpolator->SetInputImage(m_InfiltrationImage);
  const unsigned int n = this->GetNumberOfSimulationNodes();
  m_Concentration.set_size(n);
  // Nodes outside the image buffer are skipped in the loop and keep this 0.
  m_Concentration.fill(0.0f);
  float largest = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const double *        x = m_SimulationMesh->GetNodeCoordinates(i);
    itk::Point<double, 3> p;
    p[0] = x[0];
    p[1] = x[1];
    p[2] = x[2];
    if (interpolator->IsInsideBuffer(p))
    {
      m_Concentration[i] = static_cast<float>(interpolator->Evaluate(p));
      largest = std::max(largest, m_Concentration[i]);
    }
  }
  // Reached when there is no tumour voxel or when no node lies where the blurred mask is above 0.
  // Going on would divide by zero below.
  if (largest == 0.0f)
  {
    vexaExceptionAtMacro("kelvane/TumorEdemaInfiltrationGenerator", 1463, "Initial infiltration values all zero");
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    // With a largest sample of 0.8, a node at 0.2 becomes 0.25 and the largest becomes 1. The
    // clamp holds rounding errors within 0 to 1.
    m_Concentration[i] = std::min(std::max(m_Concentration[i] / largest, 0.0f), 1.0f);
  }
}

} // namespace vexa
