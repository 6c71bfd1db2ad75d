// Remeshing cost of a load step: BuildTetrahedralMesh followed by SetVTKMesh
// on point clouds filling a brain-sized ellipsoid (semi-axes 70, 85, 60 mm) on
// the 181 x 217 x 181 grid of 1 mm, and the parts that make it up.
//
//   bench_MeshBench --benchmark_filter=BuildAndSet
#include "common/ConnectedComponentsFilter.h"
#include "fem/LinearTetrahedralMesh.h"
#include "fem/MeshGeneration.h"

#include "common/RandomGenerator.h"

#include <benchmark/benchmark.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkPoints.h>

#include <cmath>
#include <map>
#include <random>

namespace
{

// In millimetres and in voxel indices alike, since DomainImage leaves the spacing at 1 and the
// origin at 0. The ellipsoid spans x 20 to 160, y 23 to 193 and z 30 to 150, so it lies wholly
// inside the grid.
constexpr double kCentre[3] = { 90.0, 108.0, 90.0 };
constexpr double kAxes[3] = { 70.0, 85.0, 60.0 };

// Ellipsoid level set scaled to millimetres near the surface: negative inside.
float
Domain(double x, double y, double z)
{
  const double u = (x - kCentre[0]) / kAxes[0];
  const double v = (y - kCentre[1]) / kAxes[1];
  const double w = (z - kCentre[2]) / kAxes[2];
  // The factor is the shortest semi-axis, so the value is a true distance only along z: 1 mm past
  // the pole at z = 150, w is 61/60 and the result 1.0. Along y the same step gives 60/85, about
  // 0.71. The centre gets -60.
  return static_cast<float>((std::sqrt(u * u + v * v + w * w) - 1.0) * 60.0);
}

const vexa::FloatImageType *
DomainImage()
{
  // Filled once, on the first call, and shared by the benchmarks. The static smart pointer keeps
  // the image alive, so the raw pointer handed out stays valid.
  static vexa::FloatImageType::Pointer image = []
  {
    auto                             result = vexa::FloatImageType::New();
    vexa::FloatImageType::RegionType region;
    region.SetSize({ { 181, 217, 181 } });
    result->SetRegions(region);
    result->Allocate();
    float * buffer = result->GetBufferPointer();
    // x runs fastest, as in ITK's buffer, so the pointer can simply advance.
    for (int z = 0; z < 181; ++z)
    {
      for (int y = 0; y < 217; ++y)
      {
        for (int x = 0; x < 181; ++x)
        {
          *buffer++ = Domain(x, y, z);
        }
      }
    }
    return result;
  }();
  return image;
}

vtkPoints *
Cloud(int n)
{
  // One cloud per size, kept for the whole process. Callers get a borrowed pointer and must not
  // change the points, as later benchmarks of the same size use them too.
  static std::map<int, vtkSmartPointer<vtkPoints>> clouds;
  vtkSmartPointer<vtkPoints> &                     points = clouds[n];
  if (points == nullptr)
  {
    // The fixed seed makes the clouds repeatable, and a smaller cloud is the beginning of a larger
    // one.
    std::mt19937                           engine(2024);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    points->Allocate(n);
    while (points->GetNumberOfPoints() < n)
    {
      const double u = unit(engine), v = unit(engine), w = unit(engine);
      // Rejection keeps the points uniform in the unit ball, which takes up about 52 % of the
      // cube, so a point costs nearly two draws. Scaling by the semi-axes afterwards keeps the
      // density uniform in the ellipsoid.
      if (u * u + v * v + w * w < 1.0)
      {
        points->InsertNextPoint(kCentre[0] + kAxes[0] * u, kCentre[1] + kAxes[1] * v, kCentre[2] + kAxes[2] * w);
      }
    }
  }
  return points;
}

// Call it after the timing loop, when the iteration count is final. Both points and elements are
// the numbers of a single iteration.
void
SetCounters(benchmark::State & state, double points, double elements)
{
  state.counters["elements"] = elements;
  state.counters["points/s"] =
    benchmark::Counter(points * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Time per n log2 n: flat when the cost grows as n log n.
  state.counters["per_nlogn"] = benchmark::Counter(
    points * std::log2(points), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole remesh as the generators run it.
void
BM_BuildAndSetMesh(benchmark::State & state)
{
  const int          n = static_cast<int>(state.range(0));
  const unsigned int threads = static_cast<unsigned int>(state.range(1));
  vtkPoints *        points = Cloud(n);
  const auto *       domain = DomainImage();
  double             elements = 0;
  for (auto _ : state)
  {
    // Reseeded in each iteration, so that draws from this shared generator repeat and the
    // iterations do the same work.
    vexa::RandomGenerator::GetInstance()->Seed(1);
    auto                        grid = vexa::BuildTetrahedralMesh(points, domain, true, threads);
    vexa::LinearTetrahedralMesh mesh;
    // Set before SetVTKMesh, which is the call that does the work.
    mesh.SetNumberOfThreads(threads);
    mesh.SetVTKMesh(grid);
    elements = mesh.GetNumberOfElements();
    benchmark::DoNotOptimize(mesh.GetElementVolumeData(0));
  }
  SetCounters(state, n, elements);
}
// Real time, because the default CPU time covers the main thread only and would miss the work of
// the others.
BENCHMARK(BM_BuildAndSetMesh)
  ->ArgsProduct({ { 20000, 50000, 200000 }, { 1, 2, 6 } })
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime()
  ->Iterations(2);

// qhull alone, for the share of the triangulation.
void
BM_QhullTetrahedralize(benchmark::State & state)
{
  const int   n = static_cast<int>(state.range(0));
  vtkPoints * points = Cloud(n);
  double      elements = 0;
  for (auto _ : state)
  {
    auto grid = vexa::QhullTetrahedralize(points);
    elements = static_cast<double>(grid->GetNumberOfCells());
  }
  SetCounters(state, n, elements);
}
BENCHMARK(BM_QhullTetrahedralize)->Arg(20000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(2);

// SetVTKMesh alone on a fresh copy of a built grid (half its cells inverted).
void
BM_SetVTKMesh(benchmark::State & state)
{
  const int          n = static_cast<int>(state.range(0));
  const unsigned int threads = static_cast<unsigned int>(state.range(1));
  vexa::RandomGenerator::GetInstance()->Seed(1);
  auto   built = vexa::BuildTetrahedralMesh(Cloud(n), DomainImage(), true, threads);
  double elements = 0;
  for (auto _ : state)
  {
    // Each call gets its own copy, so it starts from the grid as built whatever the previous call
    // did to its input. The copying is not timed.
    state.PauseTiming();
    auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
    grid->DeepCopy(built);
    state.ResumeTiming();
    vexa::LinearTetrahedralMesh mesh;
    mesh.SetNumberOfThreads(threads);
    mesh.SetVTKMesh(grid);
    elements = mesh.GetNumberOfElements();
  }
  SetCounters(state, n, elements);
}
BENCHMARK(BM_SetVTKMesh)->ArgsProduct({ { 20000, 200000 }, { 1, 2, 6 } })->Unit(benchmark::kMillisecond)->UseRealTime();

// The grid's links, which SetVTKMesh and the builder each build once.
void
BM_BuildLinks(benchmark::State & state)
{
  vexa::RandomGenerator::GetInstance()->Seed(1);
  auto grid = vexa::BuildTetrahedralMesh(Cloud(static_cast<int>(state.range(0))), DomainImage(), true, 6);
  for (auto _ : state)
  {
    grid->BuildLinks();
  }
  state.counters["elements"] = static_cast<double>(grid->GetNumberOfCells());
}
BENCHMARK(BM_BuildLinks)->Arg(200000)->Unit(benchmark::kMillisecond);

// What the element inverses would cost through vnl_svd<float>, per element,
// on one thread, for comparison with SetVTKMesh's whole time.
void
BM_VnlSvdInverse(benchmark::State & state)
{
  vexa::RandomGenerator::GetInstance()->Seed(1);
  auto              grid = vexa::BuildTetrahedralMesh(Cloud(20000), DomainImage(), true, 6);
  const vtkIdType   count = grid->GetNumberOfCells();
  vnl_matrix<float> M(4, 4);
  vtkIdType         cell = 0;
  for (auto _ : state)
  {
    vtkIdType         npts;
    const vtkIdType * ids;
    grid->GetCellPoints(cell, npts, ids);
    for (int j = 0; j < 4; ++j)
    {
      const double * p = grid->GetPoint(ids[j]);
      M(0, j) = static_cast<float>(p[0]);
      M(1, j) = static_cast<float>(p[1]);
      M(2, j) = static_cast<float>(p[2]);
      // With the row of ones, a column is a node's (x, y, z, 1), and row i of the inverse holds
      // the coefficients of node i's linear shape function.
      M(3, j) = 1.0f;
    }
    // With tolerance 0 only singular values that are exactly zero are dropped, so a flat element
    // yields a pseudo-inverse and no division by zero.
    vnl_svd<float> svd(M, 0.0f);
    benchmark::DoNotOptimize(svd.inverse());
    // One iteration is one element. Stepping through the cells averages over their shapes, and the
    // modulo starts again at cell 0 when the iterations outnumber them.
    cell = (cell + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VnlSvdInverse);

// The optional vtkDelaunay3D path, at the smallest size.
void
BM_BuildWithDelaunay3D(benchmark::State & state)
{
  const int n = static_cast<int>(state.range(0));
  double    elements = 0;
  for (auto _ : state)
  {
    vexa::RandomGenerator::GetInstance()->Seed(1);
    auto grid = vexa::BuildTetrahedralMesh(Cloud(n), DomainImage(), false, 6);
    elements = static_cast<double>(grid->GetNumberOfCells());
  }
  SetCounters(state, n, elements);
}
BENCHMARK(BM_BuildWithDelaunay3D)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Components of a seed mask on the standard grid: a tumour of radius 15 mm and
// range(0) scattered single-voxel specks.
void
BM_ConnectedComponents(benchmark::State & state)
{
  auto                             mask = vexa::LabelImageType::New();
  vexa::LabelImageType::RegionType region;
  region.SetSize({ { 181, 217, 181 } });
  mask->SetRegions(region);
  // true zeroes the buffer, which the loops below rely on, as they write only the voxels of the
  // seed.
  mask->Allocate(true);
  for (int z = 0; z < 181; ++z)
  {
    for (int y = 0; y < 217; ++y)
    {
      for (int x = 0; x < 181; ++x)
      {
        const double dx = x - 70.0, dy = y - 120.0, dz = z - 95.0;
        // 225 is 15 squared, and the bound is strict: along x from the centre, voxel 84 is in and
        // voxel 85 is out.
        if (dx * dx + dy * dy + dz * dz < 225.0)
        {
          mask->SetPixel({ { x, y, z } }, 1);
        }
      }
    }
  }
  std::mt19937 engine(5);
  // Specks may coincide, touch or fall into the tumour, so range(0) is an upper limit for the
  // extra components.
  for (int i = 0; i < state.range(0); ++i)
  {
    mask->SetPixel(
      { { static_cast<long>(engine() % 181), static_cast<long>(engine() % 217), static_cast<long>(engine() % 181) } },
      1);
  }
  for (auto _ : state)
  {
    // A new filter each time, since an ITK filter whose input has not changed would not run again
    // on Update.
    auto filter = vexa::ConnectedComponentsFilter<vexa::LabelImageType, vexa::LabelImageType>::New();
    filter->SetInput(mask);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
  state.SetItemsProcessed(state.iterations() * region.GetNumberOfPixels());
}
BENCHMARK(BM_ConnectedComponents)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
