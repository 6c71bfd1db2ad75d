// The parts of the meshing that need ITK's component, interpolation and VTK
// export headers, kept in one translation unit.
#include "masseffect/MassEffectMesh.h"

#include "common/ConnectedComponentsFilter.h"
#include "common/ParallelFor.h"
#include "masseffect/MassEffectConstants.h"
#include "masseffect/NodePoint.h"
#include "warp/FieldSampling.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVTKImageExport.h>

#include <vtkContourFilter.h>
#include <vtkImageImport.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkUnstructuredGrid.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>

namespace vexa
{

namespace
{

using LabelInterpolatorType = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>;
using Generator = TumorMassEffectGenerator;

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

// 1 where the labels carry the code, 0 elsewhere, on their grid, over the
// region given (the whole grid by default) and indexed as in the grid.
template<typename TImage>
typename TImage::Pointer
MakeMaskOf(const LabelImageType * labels, unsigned char code, const LabelImageType::RegionType * region = nullptr)
{
  using PixelType = typename TImage::PixelType;
  const LabelImageType::RegionType & covered = region ? *region : labels->GetLargestPossibleRegion();
  typename TImage::Pointer           mask = TImage::New();
  mask->CopyInformation(labels);
  mask->SetRegions(covered);
  mask->Allocate();
  itk::ImageRegionConstIterator<LabelImageType> in(labels, covered);
  itk::ImageRegionIterator<TImage>              out(mask, covered);
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    out.Set(in.Get() == code ? PixelType(1) : PixelType(0));
  }
  return mask;
}

// The box of the voxels carrying the code, grown by `margin` voxels within
// the grid; false when there are none. The tumour is a small part of the
// grid, so its masks are made over this box: scans over it visit its voxels
// in the order of a scan over the grid, at the same indices.
bool
BoxOfLabel(const LabelImageType * labels, unsigned char code, long margin, LabelImageType::RegionType & box)
{
  const LabelImageType::RegionType  whole = labels->GetLargestPossibleRegion();
  const LabelImageType::PixelType * in = labels->GetBufferPointer();
  const itk::OffsetValueType        voxels = labels->GetBufferedRegion().GetNumberOfPixels();
  LabelImageType::IndexType         low, high;
  bool                              any = false;
  for (itk::OffsetValueType v = 0; v < voxels; ++v)
  {
    if (in[v] != code)
    {
      continue;
    }
    const LabelImageType::IndexType index = labels->ComputeIndex(v);
    for (unsigned int k = 0; k < 3; ++k)
    {
      low[k] = any ? std::min(low[k], index[k]) : index[k];
      high[k] = any ? std::max(high[k], index[k]) : index[k];
    }
    any = true;
  }
  if (!any)
  {
    return false;
  }
  for (unsigned int k = 0; k < 3; ++k)
  {
    const long first = std::max<long>(low[k] - margin, whole.GetIndex()[k]);
    const long last = std::min<long>(high[k] + margin, whole.GetIndex()[k] + static_cast<long>(whole.GetSize()[k]) - 1);
    box.SetIndex(k, first);
    box.SetSize(k, static_cast<itk::SizeValueType>(last - first + 1));
  }
  return true;
}

} // namespace

bool
MassEffectMesh::HasLabel(const LabelImageType * labels, unsigned char code)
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

DynArray<MassEffectMesh::Point3>
MassEffectMesh::ComputeTumorCenters(const LabelImageType * labels)
{
  // The components of the tumour's box are those of the whole grid: no
  // tumour voxel, and so no connection, lies outside it.
  LabelImageType::RegionType box;
  if (!BoxOfLabel(labels, Generator::TumorLabel, 0, box))
  {
    return {};
  }
  LabelImageType::Pointer mask = MakeMaskOf<LabelImageType>(labels, Generator::TumorLabel, &box);
  using ComponentsType = ConnectedComponentsFilter<LabelImageType, LabelImageType>;
  ComponentsType::Pointer components = ComponentsType::New();
  components->SetInput(mask);
  components->Update();
  const LabelImageType * labelled = components->GetOutput();

  // The component labels are 8-bit, so 256 sums cover every component.
  // A scan of the buffer that works out the index of the component voxels
  // only, with the sums taken in the scan order as before.
  std::vector<double>               sums(4 * 256, 0.0);
  unsigned int                      largest = 0;
  const LabelImageType::PixelType * in = labelled->GetBufferPointer();
  const itk::OffsetValueType        voxels = labelled->GetBufferedRegion().GetNumberOfPixels();
  for (itk::OffsetValueType v = 0; v < voxels; ++v)
  {
    const unsigned int c = in[v];
    if (c == 0)
    {
      continue;
    }
    largest = std::max(largest, c);
    itk::Point<double, 3> p;
    labelled->TransformIndexToPhysicalPoint(labelled->ComputeIndex(v), p);
    sums[4 * c + 0] += p[0];
    sums[4 * c + 1] += p[1];
    sums[4 * c + 2] += p[2];
    sums[4 * c + 3] += 1.0;
  }
  DynArray<Point3> centers;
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
      centers.Append(centre);
    }
  }
  return centers;
}

FloatImageType::Pointer
MassEffectMesh::MakeTumorMask(const LabelImageType * labels)
{
  return MakeMaskOf<FloatImageType>(labels, Generator::TumorLabel);
}

std::vector<double>
MassEffectMesh::ComputeTumorSurfacePoints(const LabelImageType * labels)
{
  // Only the cells around tumour voxels carry the surface, so the contour of
  // the mask over the tumour's box grown by a voxel visits the same cells in
  // the same order and puts the points at the same coordinates.
  LabelImageType::RegionType box;
  if (!BoxOfLabel(labels, Generator::TumorLabel, 1, box))
  {
    return {};
  }
  FloatImageType::Pointer mask = MakeMaskOf<FloatImageType>(labels, Generator::TumorLabel, &box);
  return ComputeIsoSurfacePoints(mask);
}

std::vector<double>
MassEffectMesh::ComputeIsoSurfacePoints(const FloatImageType * mask)
{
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

vtkSmartPointer<vtkUnstructuredGrid>
MassEffectMesh::BuildDomainGrid(const DomainMeshInputs & inputs, const FloatImageType * tumorDistance, bool hasTumor)
{
  DomainMeshPoints       points(inputs);
  const LabelImageType * labels = inputs.labels;
  // The spline coefficients and the tumour surface are serial passes over
  // the volume: both are made on workers while this thread lists the
  // boundary voxels, and the points are inserted in the order of the passes.
  std::future<std::unique_ptr<DistanceMapSpline>> splineMade = std::async(
    std::launch::async,
    [tumorDistance, threads = inputs.threads] { return std::make_unique<DistanceMapSpline>(tumorDistance, threads); });
  std::future<std::vector<double>> surfaceMade;
  if (hasTumor)
  {
    surfaceMade = std::async(std::launch::async, [labels] { return ComputeTumorSurfacePoints(labels); });
  }

  // Voxels just inside the tumour boundary.
  std::vector<itk::Point<double, 3>> boundary;
  {
    const float *              in = tumorDistance->GetBufferPointer();
    const itk::OffsetValueType voxels = tumorDistance->GetBufferedRegion().GetNumberOfPixels();
    for (itk::OffsetValueType v = 0; v < voxels; ++v)
    {
      const float d = in[v];
      if (d > -masseffect::TumorBoundaryBand && d < 0.0f)
      {
        itk::Point<double, 3> p;
        tumorDistance->TransformIndexToPhysicalPoint(tumorDistance->ComputeIndex(v), p);
        boundary.push_back(p);
      }
    }
  }

  const std::unique_ptr<DistanceMapSpline> tumorSpline = splineMade.get();
  // The spline test of the initial points runs on the workers; the points
  // that pass are inserted in their order.
  const vtkIdType            initialPoints = inputs.initialMesh->GetNumberOfPoints();
  std::vector<double>        initial(3 * static_cast<std::size_t>(initialPoints));
  std::vector<unsigned char> outsideTumor(static_cast<std::size_t>(initialPoints), 0);
  for (vtkIdType i = 0; i < initialPoints; ++i)
  {
    inputs.initialMesh->GetPoint(i, &initial[3 * static_cast<std::size_t>(i)]);
  }
  ParallelFor(ResolveThreadCount(inputs.threads),
              0,
              static_cast<std::size_t>(initialPoints),
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  const double * x = &initial[3 * i];
                  outsideTumor[i] =
                    tumorSpline->IsInside(x) && static_cast<float>(tumorSpline->Evaluate(x)) > masseffect::SurfaceBand;
                }
              });
  for (std::size_t i = 0; i < outsideTumor.size(); ++i)
  {
    if (outsideTumor[i])
    {
      points.Insert(&initial[3 * i]);
    }
  }
  for (const itk::Point<double, 3> & p : boundary)
  {
    points.Insert(p);
  }

  // The tumour surface: the iso-surface at 1 of the float tumour mask.
  if (hasTumor)
  {
    const std::vector<double> surface = surfaceMade.get();
    for (std::size_t i = 0; i + 2 < surface.size(); i += 3)
    {
      points.Insert(&surface[i]);
    }
  }

  return points.Tetrahedralize();
}

DynArray<unsigned char>
MassEffectMesh::ComputeElementLabels(const LinearTetrahedralMesh & mesh, const DynArray<unsigned char> & nodeLabels)
{
  vtkUnstructuredGrid *   grid = mesh.GetVTKMesh();
  const vtkIdType         cells = grid->GetNumberOfCells();
  DynArray<unsigned char> elementLabels;
  elementLabels.Allocate(static_cast<unsigned int>(cells));

  DynArray<int> histogram;
  histogram.Initialize(Generator::NumberOfLabelCodes, 0);
  for (vtkIdType e = 0; e < cells; ++e)
  {
    vtkIdType         count = 0;
    const vtkIdType * ids = nullptr;
    grid->GetCellPoints(e, count, ids);
    for (unsigned int k = 0; k < Generator::NumberOfLabelCodes; ++k)
    {
      histogram[k] = 0;
    }
    // A code of 10 or more is outside the histogram and raises the bounds error.
    for (vtkIdType k = 0; k < count; ++k)
    {
      histogram[nodeLabels[static_cast<unsigned int>(ids[k])]] += 1;
    }
    unsigned char label = 0;
    for (unsigned int k = 1; k < Generator::NumberOfLabelCodes; ++k)
    {
      if (histogram[k] > histogram[label])
      {
        label = static_cast<unsigned char>(k);
      }
    }
    elementLabels.Append(label);
  }
  return elementLabels;
}

MassEffectMesh::NodeClasses
MassEffectMesh::ClassifyNodes(const LinearTetrahedralMesh & mesh,
                              const LabelImageType *        labels,
                              const DistanceMapSpline &     brainDistance,
                              const DistanceMapSpline &     fluidDistance,
                              const DistanceMapSpline &     tumorDistance,
                              const DynArray<Point3> &      tumorCenters,
                              unsigned int                  threads)
{
  constexpr float                band = masseffect::SurfaceBand;
  const unsigned int             n = mesh.GetNumberOfNodes();
  LabelInterpolatorType::Pointer labelInterpolator = LabelInterpolatorType::New();
  labelInterpolator->SetInputImage(labels);

  NodeClasses               classes;
  DynArray<unsigned char> & nodeLabels = classes.labels;
  std::vector<int> &        nodeTypes = classes.types;
  nodeLabels.Initialize(n, 0);

  // Every spline value the rules below read, node by node on the workers: a
  // node's values depend on its position only, and the tumour map is read at
  // each node once instead of once per cell around it.
  std::vector<unsigned char> inside(n, 0);
  std::vector<float>         brain(n, 0.0f);
  std::vector<float>         fluid(n, 0.0f);
  std::vector<unsigned char> inTumorMap(n, 0);
  std::vector<float>         tumor(n, 0.0f);
  ParallelFor(ResolveThreadCount(threads),
              0,
              n,
              [&](std::size_t begin, std::size_t end, unsigned int)
              {
                for (std::size_t i = begin; i < end; ++i)
                {
                  const unsigned int          node = static_cast<unsigned int>(i);
                  const double *              x = mesh.GetNodeCoordinates(node);
                  const itk::Point<double, 3> p = NodePoint(x);
                  if (labelInterpolator->IsInsideBuffer(p))
                  {
                    inside[i] = 1;
                    nodeLabels[node] = static_cast<unsigned char>(labelInterpolator->Evaluate(p));
                    if (nodeLabels[node] != Generator::FluidLabel)
                    {
                      brain[i] = static_cast<float>(brainDistance.Evaluate(x));
                      fluid[i] = static_cast<float>(fluidDistance.Evaluate(x));
                    }
                  }
                  if (tumorDistance.IsInside(x))
                  {
                    inTumorMap[i] = 1;
                    tumor[i] = static_cast<float>(tumorDistance.Evaluate(x));
                  }
                }
              });

  // Brain surface: nodes outside the image or outside the brain are fixed,
  // nodes on its surface slide; the fluid spaces are left to the next rule.
  nodeTypes.assign(n, Generator::FreeNode);
  for (unsigned int i = 0; i < n; ++i)
  {
    if (!inside[i])
    {
      nodeTypes[i] = Generator::FixedNode;
      continue;
    }
    if (nodeLabels[i] == Generator::FluidLabel)
    {
      continue;
    }
    const float t = brain[i];
    if (t > band)
    {
      nodeTypes[i] = Generator::FixedNode;
    }
    else if (std::fabs(t) <= band)
    {
      nodeTypes[i] = Generator::SlidingNode;
    }
  }

  // Nodes on the surface of the fluid region are free.
  for (unsigned int i = 0; i < n; ++i)
  {
    if (inside[i] && nodeLabels[i] != Generator::FluidLabel && std::fabs(fluid[i]) <= band)
    {
      nodeTypes[i] = Generator::FreeNode;
    }
  }

  // Tumour surface: the faces of the cells that have three nodes on it,
  // oriented away from the nearest tumour centre.
  const unsigned int cells = mesh.GetNumberOfElements();
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!mesh.IsTetrahedron(e))
    {
      continue;
    }
    const unsigned int * ids = mesh.GetElementNodeIds(e);
    unsigned int         marked[4];
    unsigned int         count = 0;
    for (unsigned int a = 0; a < 4; ++a)
    {
      const unsigned int id = ids[a];
      if (!inTumorMap[id])
      {
        continue;
      }
      if (std::fabs(tumor[id]) <= band && nodeTypes[id] != Generator::SlidingNode &&
          nodeTypes[id] != Generator::FixedNode)
      {
        nodeTypes[id] = Generator::TumorBoundaryNode;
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
    const double * pa = mesh.GetNodeCoordinates(face.a);
    const double * pb = mesh.GetNodeCoordinates(face.b);
    const double * pc = mesh.GetNodeCoordinates(face.c);
    Point3         e1, e2, centroid;
    for (unsigned int k = 0; k < 3; ++k)
    {
      e1[k] = static_cast<float>(pb[k] - pa[k]);
      e2[k] = static_cast<float>(pc[k] - pa[k]);
      centroid[k] = static_cast<float>((pa[k] + pb[k] + pc[k]) / 3.0);
    }
    const Point3 normal = vnl_cross_3d(e1, e2);
    if (tumorCenters.GetSize() > 0)
    {
      unsigned int nearest = 0;
      float        best = (centroid - tumorCenters[0]).squared_magnitude();
      for (unsigned int c = 1; c < tumorCenters.GetSize(); ++c)
      {
        const float distance = (centroid - tumorCenters[c]).squared_magnitude();
        if (distance < best)
        {
          best = distance;
          nearest = c;
        }
      }
      const Point3 outward = centroid - tumorCenters[nearest];
      if (dot_product(outward, normal) < 0.0f)
      {
        std::swap(face.b, face.c);
      }
    }
    nodeTypes[face.a] = Generator::TumorBoundaryNode;
    nodeTypes[face.b] = Generator::TumorBoundaryNode;
    nodeTypes[face.c] = Generator::TumorBoundaryNode;
    classes.tumorFaces.Append(face);
  }
  return classes;
}

void
MassEffectMesh::EnforceNodeTypes(MatrixType &                  displacement,
                                 const std::vector<int> &      types,
                                 const LinearTetrahedralMesh & mesh,
                                 const DistanceMapSpline &     brainDistance)
{
  const unsigned int n = displacement.rows();
  for (unsigned int i = 0; i < n; ++i)
  {
    if (types[i] == Generator::FixedNode)
    {
      displacement.set_row(i, 0.0f);
    }
    else if (types[i] == Generator::SlidingNode)
    {
      double gradient[3];
      if (!brainDistance.EvaluateGradient(mesh.GetNodeCoordinates(i), gradient))
      {
        continue;
      }
      const double length =
        std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
      if (length < masseffect::SmallestNormalLength)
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

std::vector<MassEffectMesh::BoundaryFace>
MassEffectMesh::FindBoundaryFaces(const LinearTetrahedralMesh & mesh, const std::function<bool(unsigned int)> & include)
{
  const unsigned int        cells = mesh.GetNumberOfElements();
  std::vector<BoundaryFace> faces;
  faces.reserve(4 * std::size_t(cells));
  for (unsigned int e = 0; e < cells; ++e)
  {
    if (!mesh.IsTetrahedron(e) || !include(e))
    {
      continue;
    }
    const unsigned int * ids = mesh.GetElementNodeIds(e);
    for (unsigned int skip = 0; skip < 4; ++skip)
    {
      BoundaryFace face;
      face.element = e;
      face.opposite = skip;
      unsigned int k = 0;
      for (unsigned int a = 0; a < 4; ++a)
      {
        if (a != skip)
        {
          face.nodes[k++] = ids[a];
        }
      }
      std::sort(face.nodes.begin(), face.nodes.end());
      faces.push_back(face);
    }
  }
  std::sort(faces.begin(),
            faces.end(),
            [](const BoundaryFace & x, const BoundaryFace & y)
            { return x.nodes != y.nodes ? x.nodes < y.nodes : x.element < y.element; });
  std::vector<BoundaryFace> boundary;
  for (std::size_t f = 0; f < faces.size();)
  {
    std::size_t next = f + 1;
    while (next < faces.size() && faces[next].nodes == faces[f].nodes)
    {
      ++next;
    }
    if (next - f == 1)
    {
      boundary.push_back(faces[f]);
    }
    f = next;
  }
  return boundary;
}

vtkSmartPointer<vtkPoints>
MassEffectMesh::MoveNodes(const LinearTetrahedralMesh & domain,
                          const LinearTetrahedralMesh & current,
                          const std::vector<int> &      types,
                          const DisplacementFieldType * inverseDeformation,
                          const FloatImageType *        brainDistance,
                          MatrixType &                  nodePositions)
{
  // Taking the candidate from the healthy position (not the current one)
  // keeps the steps from compounding each other and from accumulating the
  // mesh builder's point jitter.
  using DistanceInterpolatorType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
  DistanceInterpolatorType::Pointer distance = DistanceInterpolatorType::New();
  distance->SetInputImage(brainDistance);
  const LinearFieldSampler displacement(inverseDeformation);

  const unsigned int         N = domain.GetNumberOfNodes();
  vtkSmartPointer<vtkPoints> points = vtkSmartPointer<vtkPoints>::New();
  points->Allocate(N, 1000);
  nodePositions.set_size(N, 3);
  for (unsigned int i = 0; i < N; ++i)
  {
    const double *        x = current.GetNodeCoordinates(i);
    itk::Point<double, 3> here;
    for (unsigned int k = 0; k < 3; ++k)
    {
      here[k] = x[k];
      nodePositions(i, k) = static_cast<float>(x[k]);
    }
    if (types[i] == Generator::FixedNode || !displacement.IsInside(displacement.ToContinuousIndex(here)))
    {
      points->InsertNextPoint(x);
      continue;
    }
    const itk::Point<double, 3>   X = NodePoint(domain.GetNodeCoordinates(i));
    LinearFieldSampler::ValueType v;
    if (!displacement.Sample(X, v))
    {
      points->InsertNextPoint(x);
      continue;
    }
    itk::Point<double, 3> y;
    for (unsigned int k = 0; k < 3; ++k)
    {
      y[k] = X[k] + v[k];
    }
    // A node that would leave the brain (or the image) stays where it is.
    if (!distance->IsInsideBuffer(y) || static_cast<float>(distance->Evaluate(y)) > -masseffect::SurfaceBand)
    {
      points->InsertNextPoint(x);
      continue;
    }
    points->InsertNextPoint(y[0], y[1], y[2]);
    for (unsigned int k = 0; k < 3; ++k)
    {
      nodePositions(i, k) = static_cast<float>(y[k]);
    }
  }
  return points;
}

} // namespace vexa
