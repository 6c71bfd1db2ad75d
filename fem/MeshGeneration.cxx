#include "fem/MeshGeneration.h"

#include "common/Exception.h"
#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"

#include <itkLinearInterpolateImageFunction.h>
#include <vtkCellArray.h>
#include <vtkDelaunay3D.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

// Last: qhull defines the macros True and False.
#include <libqhull_r/qhull_ra.h>

namespace vexa
{

namespace
{

// Candidate tetrahedra per thread below which the domain test runs on one thread.
constexpr std::size_t kCellsPerThread = 16384;

std::vector<double>
CopyCoordinates(vtkPoints * points)
{
  const vtkIdType     n = points->GetNumberOfPoints();
  std::vector<double> xyz(3 * static_cast<std::size_t>(n));
  for (vtkIdType i = 0; i < n; ++i)
  {
    points->GetPoint(i, xyz.data() + 3 * i);
  }
  return xyz;
}

// The lower Delaunay facets of qhull's hull of the lifted points, appended to
// `tetrahedra` as four point ids each. Only trivially destructible objects are
// created in this frame after the setjmp, so qhull's error return (a longjmp
// back here) skips no destructor; clean-up runs on every path.
void
RunQhull(coordT * lifted, int n, std::vector<vtkIdType> & tetrahedra)
{
  qhT   qhullState;
  qhT * qh = &qhullState;
  char  options[] = "qhull d QJ ";

  std::exception_ptr failure;
  qh_zero(qh, stderr);
  qh_init_A(qh, stdin, stdout, stderr, 0, nullptr);
  const int exitCode = setjmp(qh->errexit);
  if (exitCode == 0)
  {
    qh->NOerrexit = False;
    qh_initflags(qh, options);
    qh_setdelaunay(qh, 4, n, lifted);
    qh_init_B(qh, lifted, n, 4, False);
    qh_qhull(qh);
    qh_check_output(qh);
    qh->NOerrexit = True;

    try
    {
      facetT *   facet;
      vertexT *  vertex;
      vertexT ** vertexp;
      FORALLfacets
      {
        if (facet->upperdelaunay)
        {
          continue;
        }
        vtkIdType ids[4];
        int       count = 0;
        bool      valid = true;
        FOREACHvertex_(facet->vertices)
        {
          const int id = qh_pointid(qh, vertex->point);
          if (id < 0 || id >= n)
          {
            std::fprintf(stderr, ">->->- WARNING: qhull attempted to insert point id : %d with %dpoints\n", id, n);
            valid = false;
            break;
          }
          if (count < 4)
          {
            ids[count] = id;
          }
          ++count;
        }
        // Joggled input gives simplicial facets; anything else is no tetrahedron.
        if (!valid || count != 4)
        {
          continue;
        }
        tetrahedra.insert(tetrahedra.end(), ids, ids + 4);
      }
    }
    catch (...)
    {
      failure = std::current_exception();
    }
  }

  qh->NOerrexit = True;
  qh_freeqhull(qh, !qh_ALL);
  int currentLong = 0;
  int totalLong = 0;
  qh_memfreeshort(qh, &currentLong, &totalLong);
  if (currentLong != 0 || totalLong != 0)
  {
    std::fprintf(stderr,
                 "qhull internal warning (main): did not       free %d bytes of long memory (%d pieces)\n",
                 totalLong,
                 currentLong);
  }
  if (failure)
  {
    std::rethrow_exception(failure);
  }
}

std::vector<vtkIdType>
TetrahedralizeWithQhull(vtkPoints * points)
{
  const vtkIdType n = points->GetNumberOfPoints();
  if (n > static_cast<vtkIdType>(std::numeric_limits<int>::max() / 4))
  {
    vexaExceptionMacro("QhullTetrahedralize: " << n << " points are more than qhull can take");
  }
  // Row i: (x, y, z, x^2 + y^2 + z^2), point i lifted onto the paraboloid.
  std::vector<coordT> lifted(4 * static_cast<std::size_t>(n) + 4);
  for (vtkIdType i = 0; i < n; ++i)
  {
    double p[3];
    points->GetPoint(i, p);
    coordT * row = lifted.data() + 4 * i;
    row[0] = p[0];
    row[1] = p[1];
    row[2] = p[2];
    row[3] = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  }
  std::vector<vtkIdType> tetrahedra;
  tetrahedra.reserve(4 * 7 * static_cast<std::size_t>(n));
  RunQhull(lifted.data(), static_cast<int>(n), tetrahedra);
  return tetrahedra;
}

// The tetrahedra (four ids each) whose keep flag is set, or all of them
// without flags, as the grid's cells, all VTK_TETRA, in their order.
void
SetTetrahedra(vtkUnstructuredGrid * grid, const std::vector<vtkIdType> & ids, const unsigned char * keep = nullptr)
{
  const std::size_t candidates = ids.size() / 4;
  vtkIdType         count = 0;
  for (std::size_t c = 0; c < candidates; ++c)
  {
    count += keep == nullptr || keep[c] ? 1 : 0;
  }
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  offsets->SetNumberOfValues(count + 1);
  vtkIdType * offset = offsets->GetPointer(0);
  for (vtkIdType i = 0; i <= count; ++i)
  {
    offset[i] = 4 * i;
  }
  auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
  connectivity->SetNumberOfValues(4 * count);
  vtkIdType * out = connectivity->GetPointer(0);
  for (std::size_t c = 0; c < candidates; ++c)
  {
    if (keep == nullptr || keep[c])
    {
      out = std::copy(ids.data() + 4 * c, ids.data() + 4 * c + 4, out);
    }
  }
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, connectivity);
  grid->SetCells(VTK_TETRA, cells);
}

} // namespace

vtkSmartPointer<vtkUnstructuredGrid>
QhullTetrahedralize(vtkPoints * points)
{
  if (points == nullptr)
  {
    vexaExceptionMacro("QhullTetrahedralize: no points given");
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  SetTetrahedra(grid, TetrahedralizeWithQhull(points));
  grid->BuildLinks();
  return grid;
}

vtkSmartPointer<vtkUnstructuredGrid>
BuildTetrahedralMesh(vtkPoints * points, const FloatImageType * domain, bool useQhull)
{
  return BuildTetrahedralMesh(points, domain, useQhull, 0);
}

vtkSmartPointer<vtkUnstructuredGrid>
BuildTetrahedralMesh(vtkPoints * points, const FloatImageType * domain, bool useQhull, unsigned int threads)
{
  if (points == nullptr)
  {
    vexaExceptionMacro("BuildTetrahedralMesh: no points given");
  }
  if (domain == nullptr)
  {
    vexaExceptionMacro("BuildTetrahedralMesh: no domain image given");
  }

  // Perturbation: p += (2u - 1) * 0.05 per axis, x, y, z, point by point.
  const std::vector<double> original = CopyCoordinates(points);
  const vtkIdType           n = points->GetNumberOfPoints();
  // Double precision whatever the input holds: copying into a default
  // vtkPoints would round the coordinates to float.
  auto perturbed = vtkSmartPointer<vtkPoints>::New();
  perturbed->SetDataTypeToDouble();
  perturbed->DeepCopy(points);
  RandomGenerator * random = RandomGenerator::GetInstance();
  for (vtkIdType i = 0; i < n; ++i)
  {
    double p[3];
    for (int a = 0; a < 3; ++a)
    {
      const double u = random->GetUniformOpen();
      p[a] = original[3 * i + a] + (2.0 * u - 1.0) * 0.05;
    }
    perturbed->SetPoint(i, p);
  }

  // Triangulation: candidate tetrahedra as four ids each, and their points.
  std::vector<vtkIdType>     candidates;
  vtkSmartPointer<vtkPoints> meshPoints = perturbed;
  if (useQhull)
  {
    candidates = TetrahedralizeWithQhull(perturbed);
  }
  else
  {
    auto cloud = vtkSmartPointer<vtkUnstructuredGrid>::New();
    cloud->SetPoints(perturbed);
    auto delaunay = vtkSmartPointer<vtkDelaunay3D>::New();
    delaunay->SetInputData(cloud);
    delaunay->SetAlpha(0.0);
    delaunay->SetTolerance(0.0);
    delaunay->SetOffset(3.0);
    delaunay->Update();
    vtkUnstructuredGrid * triangulation = delaunay->GetOutput();
    if (triangulation->GetPoints() != nullptr)
    {
      meshPoints = triangulation->GetPoints();
    }
    const vtkIdType cellCount = triangulation->GetNumberOfCells();
    candidates.reserve(4 * static_cast<std::size_t>(cellCount));
    for (vtkIdType c = 0; c < cellCount; ++c)
    {
      vtkIdType         count;
      const vtkIdType * ids;
      triangulation->GetCellPoints(c, count, ids);
      if (count >= 4)
      {
        candidates.insert(candidates.end(), ids, ids + 4);
      }
    }
  }

  // Domain test of every candidate's unperturbed centroid. The interpolator is
  // only read, so the candidates are split over threads; each writes its own flag.
  using InterpolatorType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(domain);
  const std::size_t          candidateCount = candidates.size() / 4;
  std::vector<unsigned char> keep(candidateCount, 0);
  unsigned int               threadCount = threads == 0 ? ResolveThreadCount(0) : threads;
  const std::size_t          useful = candidateCount / kCellsPerThread + 1;
  if (threadCount > useful)
  {
    threadCount = static_cast<unsigned int>(useful);
  }
  auto testCentroids = [&](std::size_t begin, std::size_t end, unsigned int)
  {
    for (std::size_t c = begin; c < end; ++c)
    {
      const vtkIdType * ids = candidates.data() + 4 * c;
      bool              known = true;
      // centroid = (p0 + p1 + p2 + p3) / 4, over the unperturbed points
      InterpolatorType::PointType centroid;
      centroid.Fill(0.0);
      for (int j = 0; j < 4; ++j)
      {
        if (ids[j] < 0 || ids[j] >= n)
        {
          known = false; // a helper point of the triangulation, not one of ours
          break;
        }
        for (int a = 0; a < 3; ++a)
        {
          centroid[a] += original[3 * ids[j] + a];
        }
      }
      if (!known)
      {
        continue;
      }
      for (int a = 0; a < 3; ++a)
      {
        centroid[a] /= 4.0;
      }
      keep[c] = interpolator->IsInsideBuffer(centroid) && interpolator->Evaluate(centroid) <= -0.1;
    }
  };
  ParallelFor(threadCount, 0, candidateCount, testCentroids);

  auto result = vtkSmartPointer<vtkUnstructuredGrid>::New();
  result->SetPoints(meshPoints);
  SetTetrahedra(result, candidates, keep.data());
  result->BuildLinks();
  return result;
}

} // namespace vexa
