// Distance maps, the simulation mesh and the node classification of
// TumorMassEffectGenerator: the parts that need ITK's distance, interpolation
// and VTK export headers, kept in one translation unit.
#include "masseffect/TumorMassEffectGenerator.h"

#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/ConnectedComponentsFilter.h"
#include "common/DanielssonDistanceMap.h"
#include "fem/MeshGeneration.h"

#include <itkBSplineInterpolateImageFunction.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVTKImageExport.h>

#include <vtkContourFilter.h>
#include <vtkImageImport.h>
#include <vtkNew.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkUnstructuredGrid.h>

#include <future>

namespace vexa
{

namespace
{

using DistanceSplineType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;
using LabelInterpolatorType = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>;

DistanceSplineType::Pointer
MakeDistanceSpline(const FloatImageType * map)
{
  DistanceSplineType::Pointer spline = DistanceSplineType::New();
  spline->SetSplineOrder(3);
  spline->SetInputImage(map);
  return spline;
}

itk::Point<double, 3>
ToPoint(const double * x)
{
  itk::Point<double, 3> p;
  p[0] = x[0];
  p[1] = x[1];
  p[2] = x[2];
  return p;
}

// VTK's image import takes origin and spacing only, so its contour lies in
// the frame origin + spacing * index; this carries such a point into the
// physical frame of a grid with a rotated or flipped direction. Grids with the
// identity direction are left alone: there the two frames coincide.
void
ContourPointToPhysical(const itk::ImageBase<3> * grid, double x[3])
{
  const auto & D = grid->GetDirection();
  bool         identity = true;
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      identity = identity && D(r, c) == (r == c ? 1.0 : 0.0);
    }
  }
  if (identity)
  {
    return;
  }
  const auto & origin = grid->GetOrigin();
  double       u[3];
  for (unsigned int a = 0; a < 3; ++a)
  {
    u[a] = x[a] - origin[a];
  }
  for (unsigned int r = 0; r < 3; ++r)
  {
    x[r] = origin[r] + D(r, 0) * u[0] + D(r, 1) * u[1] + D(r, 2) * u[2];
  }
}

// The physical box of the label image, from the corner voxel's position over
// size x spacing along each (possibly rotated) axis.
void
ComputeImageBounds(const LabelImageType * labels, double bounds[6])
{
  const auto &          size = labels->GetLargestPossibleRegion().GetSize();
  const auto &          start = labels->GetLargestPossibleRegion().GetIndex();
  itk::Point<double, 3> low;
  labels->TransformIndexToPhysicalPoint(start, low);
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

bool
HasLabel(const LabelImageType * labels, unsigned char code)
{
  itk::ImageRegionConstIterator<LabelImageType> it(labels, labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() == code)
    {
      return true;
    }
  }
  return false;
}

} // namespace

void
TumorMassEffectGenerator::SetLabelImage(LabelImageType * labels)
{
  m_LabelImage = labels;
  m_BrainDistanceSpline = nullptr;
  m_BrainDistanceMap = nullptr;
  m_TumorDistanceMap = nullptr;
  m_FluidDistanceMap = nullptr;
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
  m_BrainDistanceMap = maps[0];
  m_TumorDistanceMap = maps[1];
  m_FluidDistanceMap = maps[2];
  m_PhaseTimes.distanceMaps = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

itk::LightObject *
TumorMassEffectGenerator::GetBrainDistanceSpline()
{
  if (m_BrainDistanceSpline.IsNull())
  {
    m_BrainDistanceSpline = MakeDistanceSpline(m_BrainDistanceMap).GetPointer();
  }
  return m_BrainDistanceSpline.GetPointer();
}

bool
TumorMassEffectGenerator::EvaluateBrainDistanceGradient(const double * point, double * gradient)
{
  auto *                      spline = static_cast<DistanceSplineType *>(this->GetBrainDistanceSpline());
  const itk::Point<double, 3> p = ToPoint(point);
  if (!spline->IsInsideBuffer(p))
  {
    return false;
  }
  itk::ContinuousIndex<double, 3> index;
  m_BrainDistanceMap->TransformPhysicalPointToContinuousIndex(p, index);
  const DistanceSplineType::CovariantVectorType g = spline->EvaluateDerivativeAtContinuousIndex(index);
  for (unsigned int k = 0; k < 3; ++k)
  {
    gradient[k] = g[k];
  }
  return true;
}

void
TumorMassEffectGenerator::EnforceNodeTypes(MatrixType & displacement)
{
  const unsigned int n = displacement.rows();
  for (unsigned int i = 0; i < n; ++i)
  {
    if (m_NodeTypes[i] == FixedNode)
    {
      displacement.set_row(i, 0.0f);
    }
    else if (m_NodeTypes[i] == SlidingNode)
    {
      double gradient[3];
      if (!this->EvaluateBrainDistanceGradient(m_SimulationMesh->GetNodeCoordinates(i), gradient))
      {
        continue;
      }
      const double length =
        std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
      if (length < 1e-20)
      {
        displacement.set_row(i, 0.0f);
        continue;
      }
      // u <- u - (u . n) n, with n the unit normal of the brain surface.
      float normal[3];
      for (unsigned int k = 0; k < 3; ++k)
      {
        normal[k] = static_cast<float>(gradient[k] / length);
      }
      const float along =
        displacement(i, 0) * normal[0] + displacement(i, 1) * normal[1] + displacement(i, 2) * normal[2];
      for (unsigned int k = 0; k < 3; ++k)
      {
        displacement(i, k) -= along * normal[k];
      }
    }
  }
}

void
TumorMassEffectGenerator::ComputeTumorCenters()
{
  LabelImageType::Pointer mask = NewImageOnGrid<LabelImageType>(m_LabelImage);
  {
    itk::ImageRegionConstIterator<LabelImageType> in(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
    itk::ImageRegionIterator<LabelImageType>      out(mask, m_LabelImage->GetLargestPossibleRegion());
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      out.Set(in.Get() == TumorLabel ? 1 : 0);
    }
  }
  using ComponentsType = ConnectedComponentsFilter<LabelImageType, LabelImageType>;
  ComponentsType::Pointer components = ComponentsType::New();
  components->SetInput(mask);
  components->Update();
  const LabelImageType * labelled = components->GetOutput();

  std::vector<double>                                    sums(4 * 256, 0.0);
  unsigned int                                           largest = 0;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(labelled, labelled->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const unsigned int c = it.Get();
    if (c == 0)
    {
      continue;
    }
    largest = std::max(largest, c);
    itk::Point<double, 3> p;
    labelled->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    sums[4 * c + 0] += p[0];
    sums[4 * c + 1] += p[1];
    sums[4 * c + 2] += p[2];
    sums[4 * c + 3] += 1.0;
  }
  m_TumorCenters.Clear();
  for (unsigned int c = 1; c <= largest; ++c)
  {
    const double count = sums[4 * c + 3];
    if (count > 0)
    {
      Point3 centre;
      for (unsigned int k = 0; k < 3; ++k)
      {
        centre[k] = static_cast<float>(sums[4 * c + k] / count);
      }
      m_TumorCenters.Append(centre);
    }
  }
}

void
TumorMassEffectGenerator::BuildSimulationMesh()
{
  if (m_TumorDistanceMap.IsNull() || m_FluidDistanceMap.IsNull())
  {
    this->SetLabelImage(m_LabelImage);
  }
  vtkNew<vtkPoints>                      points;
  const vtkSmartPointer<vtkPointLocator> locator = this->StartPointInsertion(points);

  // Tumour distance: the map made with the brain map, or 1000 everywhere when
  // the labels hold no tumour.
  // The map may be shared with other stages, so it is replaced, not filled.
  const bool hasTumor = HasLabel(m_LabelImage, TumorLabel);
  if (!hasTumor)
  {
    Log::GetInstance()->WriteString(">->->- WARNING: no tumor region detected\n");
    m_TumorDistanceMap = NewImageOnGrid<FloatImageType>(m_TumorDistanceMap);
    m_TumorDistanceMap->FillBuffer(1000.0f);
  }
  FloatImageType::Pointer tumorDistance = m_TumorDistanceMap;
  // The spline coefficients and the tumour surface are serial passes over
  // the volume: both are made on workers while this thread lists the
  // boundary voxels, and the points are inserted in the order of the passes.
  std::future<DistanceSplineType::Pointer> splineMade =
    std::async(std::launch::async, [tumorDistance] { return MakeDistanceSpline(tumorDistance); });
  std::future<std::vector<double>> surfaceMade;
  if (hasTumor)
  {
    surfaceMade = std::async(std::launch::async, [this] { return this->ComputeTumorSurfacePoints(); });
  }

  // Voxels just inside the tumour boundary.
  std::vector<itk::Point<double, 3>> boundary;
  {
    itk::ImageRegionConstIteratorWithIndex<FloatImageType> it(tumorDistance, tumorDistance->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      const float d = it.Get();
      if (d > -0.2f && d < 0.0f)
      {
        itk::Point<double, 3> p;
        tumorDistance->TransformIndexToPhysicalPoint(it.GetIndex(), p);
        boundary.push_back(p);
      }
    }
  }

  DistanceSplineType::Pointer tumorSpline = splineMade.get();
  const vtkIdType             initialPoints = m_InitialMesh->GetNumberOfPoints();
  for (vtkIdType i = 0; i < initialPoints; ++i)
  {
    double x[3];
    m_InitialMesh->GetPoint(i, x);
    const itk::Point<double, 3> p = ToPoint(x);
    if (tumorSpline->IsInsideBuffer(p) && static_cast<float>(tumorSpline->Evaluate(p)) > 0.1f)
    {
      vtkIdType id;
      locator->InsertUniquePoint(x, id);
    }
  }
  for (const itk::Point<double, 3> & p : boundary)
  {
    InsertPoint(locator, p);
  }

  // The tumour surface: the iso-surface at 1 of the float tumour mask.
  if (hasTumor)
  {
    const std::vector<double> surface = surfaceMade.get();
    for (std::size_t i = 0; i + 2 < surface.size(); i += 3)
    {
      double    x[3] = { surface[i], surface[i + 1], surface[i + 2] };
      vtkIdType id;
      locator->InsertUniquePoint(x, id);
    }
  }

  this->BuildDomainMesh(points);
}

std::vector<double>
TumorMassEffectGenerator::ComputeTumorSurfacePoints() const
{
  FloatImageType::Pointer mask = this->MakeTumorMask();
  using ExportType = itk::VTKImageExport<FloatImageType>;
  ExportType::Pointer exporter = ExportType::New();
  exporter->SetInput(mask);
  vtkNew<vtkImageImport> importer;
  importer->SetUpdateInformationCallback(exporter->GetUpdateInformationCallback());
  importer->SetPipelineModifiedCallback(exporter->GetPipelineModifiedCallback());
  importer->SetWholeExtentCallback(exporter->GetWholeExtentCallback());
  importer->SetSpacingCallback(exporter->GetSpacingCallback());
  importer->SetOriginCallback(exporter->GetOriginCallback());
  importer->SetScalarTypeCallback(exporter->GetScalarTypeCallback());
  importer->SetNumberOfComponentsCallback(exporter->GetNumberOfComponentsCallback());
  importer->SetPropagateUpdateExtentCallback(exporter->GetPropagateUpdateExtentCallback());
  importer->SetUpdateDataCallback(exporter->GetUpdateDataCallback());
  importer->SetDataExtentCallback(exporter->GetDataExtentCallback());
  importer->SetBufferPointerCallback(exporter->GetBufferPointerCallback());
  importer->SetCallbackUserData(exporter->GetCallbackUserData());

  vtkNew<vtkContourFilter> contour;
  contour->SetInputConnection(importer->GetOutputPort());
  contour->SetNumberOfContours(1);
  contour->SetValue(0, 1.0);
  contour->ComputeNormalsOff();
  contour->ComputeGradientsOff();
  contour->Update();
  vtkPoints *         surface = contour->GetOutput()->GetPoints();
  const vtkIdType     count = surface ? surface->GetNumberOfPoints() : 0;
  std::vector<double> coordinates(3 * static_cast<std::size_t>(count));
  for (vtkIdType i = 0; i < count; ++i)
  {
    double * x = &coordinates[3 * static_cast<std::size_t>(i)];
    surface->GetPoint(i, x);
    ContourPointToPhysical(mask, x);
  }
  return coordinates;
}

vtkSmartPointer<vtkPointLocator>
TumorMassEffectGenerator::StartPointInsertion(vtkPoints * points) const
{
  const vtkIdType initialPoints = m_InitialMesh->GetNumberOfPoints();
  points->Allocate(initialPoints, 1000);
  double bounds[6];
  ComputeImageBounds(m_LabelImage, bounds);
  vtkNew<vtkPointLocator> locator;
  locator->SetTolerance(m_MergeTolerance);
  locator->InitPointInsertion(points, bounds, initialPoints);
  return locator.Get();
}

vtkIdType
TumorMassEffectGenerator::InsertPoint(vtkPointLocator * locator, const itk::Point<double, 3> & p)
{
  double    x[3] = { p[0], p[1], p[2] };
  vtkIdType id = -1;
  locator->InsertUniquePoint(x, id);
  return id;
}

void
TumorMassEffectGenerator::BuildDomainMesh(vtkPoints * points)
{
  m_DomainMesh.reset();
  m_DomainMesh = std::make_unique<LinearTetrahedralMesh>();
  m_DomainMesh->SetVTKMesh(BuildTetrahedralMesh(points, m_BrainDistanceMap, m_QHullFlag));
}

FloatImageType::Pointer
TumorMassEffectGenerator::MakeTumorMask() const
{
  FloatImageType::Pointer mask = NewImageOnGrid<FloatImageType>(m_LabelImage);

  itk::ImageRegionConstIterator<LabelImageType> in(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
  itk::ImageRegionIterator<FloatImageType>      out(mask, m_LabelImage->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    out.Set(in.Get() == TumorLabel ? 1.0f : 0.0f);
  }
  return mask;
}

void
TumorMassEffectGenerator::ClassifyNodes()
{
  if (m_TumorDistanceMap.IsNull() || m_FluidDistanceMap.IsNull())
  {
    this->SetLabelImage(m_LabelImage);
  }
  // The spline coefficients of a map are one serial pass over the volume
  // each: the fluid and tumour splines are made beside the brain rules.
  std::future<DistanceSplineType::Pointer> fluidSplineMade =
    std::async(std::launch::async, [map = m_FluidDistanceMap] { return MakeDistanceSpline(map); });
  std::future<DistanceSplineType::Pointer> tumorSplineMade =
    std::async(std::launch::async, [map = m_TumorDistanceMap] { return MakeDistanceSpline(map); });
  const unsigned int             n = this->GetNumberOfSimulationNodes();
  LabelInterpolatorType::Pointer labelInterpolator = LabelInterpolatorType::New();
  labelInterpolator->SetInputImage(m_LabelImage);

  m_NodeLabels.Initialize(n, 0);
  std::vector<bool> inside(n, false);
  for (unsigned int i = 0; i < n; ++i)
  {
    const itk::Point<double, 3> p = ToPoint(m_SimulationMesh->GetNodeCoordinates(i));
    if (labelInterpolator->IsInsideBuffer(p))
    {
      inside[i] = true;
      m_NodeLabels[i] = static_cast<unsigned char>(labelInterpolator->Evaluate(p));
    }
  }

  // Brain surface: nodes outside the image or outside the brain are fixed,
  // nodes on its surface slide; the fluid spaces are left to the next rule.
  m_NodeTypes.assign(n, FreeNode);
  auto * brainSpline = static_cast<DistanceSplineType *>(this->GetBrainDistanceSpline());
  for (unsigned int i = 0; i < n; ++i)
  {
    if (!inside[i])
    {
      m_NodeTypes[i] = FixedNode;
      continue;
    }
    if (m_NodeLabels[i] == FluidLabel)
    {
      continue;
    }
    const float t = static_cast<float>(brainSpline->Evaluate(ToPoint(m_SimulationMesh->GetNodeCoordinates(i))));
    if (t > 0.1f)
    {
      m_NodeTypes[i] = FixedNode;
    }
    else if (std::fabs(t) <= 0.1f)
    {
      m_NodeTypes[i] = SlidingNode;
    }
  }

  // Nodes on the surface of the fluid region are free.
  {
    DistanceSplineType::Pointer fluidSpline = fluidSplineMade.get();
    for (unsigned int i = 0; i < n; ++i)
    {
      if (!inside[i] || m_NodeLabels[i] == FluidLabel)
      {
        continue;
      }
      const float d = static_cast<float>(fluidSpline->Evaluate(ToPoint(m_SimulationMesh->GetNodeCoordinates(i))));
      if (std::fabs(d) <= 0.1f)
      {
        m_NodeTypes[i] = FreeNode;
      }
    }
  }

  // Tumour surface: the faces of the cells that have three nodes on it,
  // oriented away from the nearest tumour centre.
  m_TumorFaces.Clear();
  DistanceSplineType::Pointer tumorSpline = tumorSplineMade.get();
  const unsigned int          cells = this->GetNumberOfSimulationElements();
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!m_SimulationMesh->IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = m_SimulationMesh->GetElementNodeIds(e);
    unsigned int         marked[4];
    unsigned int         count = 0;
    for (unsigned int a = 0; a < 4; ++a)
    {
      const unsigned int          id = ids[a];
      const itk::Point<double, 3> p = ToPoint(m_SimulationMesh->GetNodeCoordinates(id));
      if (!tumorSpline->IsInsideBuffer(p))
      {
        continue;
      }
      const float d = static_cast<float>(tumorSpline->Evaluate(p));
      if (std::fabs(d) <= 0.1f && m_NodeTypes[id] != SlidingNode && m_NodeTypes[id] != FixedNode)
      {
        m_NodeTypes[id] = TumorBoundaryNode;
        marked[count++] = id;
      }
    }
    if (count != 3)
    {
      continue;
    }
    TumorFace face;
    face.a = marked[0];
    face.b = marked[1];
    face.c = marked[2];
    const double * pa = m_SimulationMesh->GetNodeCoordinates(face.a);
    const double * pb = m_SimulationMesh->GetNodeCoordinates(face.b);
    const double * pc = m_SimulationMesh->GetNodeCoordinates(face.c);
    Point3         e1, e2, centroid;
    for (unsigned int k = 0; k < 3; ++k)
    {
      e1[k] = static_cast<float>(pb[k] - pa[k]);
      e2[k] = static_cast<float>(pc[k] - pa[k]);
      centroid[k] = static_cast<float>((pa[k] + pb[k] + pc[k]) / 3.0);
    }
    const Point3 normal = vnl_cross_3d(e1, e2);
    if (m_TumorCenters.GetSize() > 0)
    {
      unsigned int nearest = 0;
      float        best = (centroid - m_TumorCenters[0]).squared_magnitude();
      for (unsigned int c = 1; c < m_TumorCenters.GetSize(); ++c)
      {
        const float distance = (centroid - m_TumorCenters[c]).squared_magnitude();
        if (distance < best)
        {
          best = distance;
          nearest = c;
        }
      }
      const Point3 outward = centroid - m_TumorCenters[nearest];
      if (dot_product(outward, normal) < 0.0f)
      {
        std::swap(face.b, face.c);
      }
    }
    m_NodeTypes[face.a] = TumorBoundaryNode;
    m_NodeTypes[face.b] = TumorBoundaryNode;
    m_NodeTypes[face.c] = TumorBoundaryNode;
    m_TumorFaces.Append(face);
  }
}

} // namespace vexa
