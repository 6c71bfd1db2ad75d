// The mass-effect stage on a brain-sized grid (181 x 217 x 181, 1 mm), and the
// stiffness product on its simulation mesh. The brain is an ellipsoid of white
// matter with a grey-matter rim, two fluid ventricles and a spherical tumour;
// the initial mesh is a 6 mm lattice of points inside it (about 20 000 nodes).
//
//   bench_MassEffectBench --benchmark_filter=Stage     # phase times per run
//   taskset -c 0,1 bench_MassEffectBench ...           # on two cores
#include "common/RandomGenerator.h"
#include "kelvane/MeshGeneration.h"
#include "kelvane/TumorMassEffectGenerator.h"

#include <benchmark/benchmark.h>

#include <itkImageRegionIteratorWithIndex.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>

#include <cmath>

namespace
{

using vexa::LabelImageType;

LabelImageType::Pointer
MakeBrain()
{
  LabelImageType::Pointer  labels = LabelImageType::New();
  LabelImageType::SizeType size = { { 181, 217, 181 } };
  labels->SetRegions(size);
  labels->Allocate();
  itk::ImageRegionIteratorWithIndex<LabelImageType> it(labels, labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    const double x = (i[0] - 90.0) / 70.0, y = (i[1] - 108.0) / 88.0, z = (i[2] - 90.0) / 62.0;
    const double r = std::sqrt(x * x + y * y + z * z);
    unsigned char label = 0;
    if (r <= 1.0)
    {
      label = r > 0.9 ? 2 : 1;
      const double vx = (std::fabs(i[0] - 90.0) - 12.0) / 6.0, vy = (i[1] - 100.0) / 25.0, vz = (i[2] - 95.0) / 8.0;
      if (vx * vx + vy * vy + vz * vz <= 1.0)
      {
        label = 3;
      }
      const double tx = i[0] - 125.0, ty = i[1] - 120.0, tz = i[2] - 100.0;
      if (tx * tx + ty * ty + tz * tz <= 12.0 * 12.0)
      {
        label = 5;
      }
    }
    it.Set(label);
  }
  return labels;
}

vtkSmartPointer<vtkUnstructuredGrid>
MakeInitialMesh(const LabelImageType * labels)
{
  vtkNew<vtkPoints> points;
  for (int z = 0; z < 181; z += 6)
  {
    for (int y = 0; y < 217; y += 6)
    {
      for (int x = 0; x < 181; x += 6)
      {
        if (labels->GetPixel({ { x, y, z } }) != 0)
        {
          points->InsertNextPoint(x, y, z);
        }
      }
    }
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  return grid;
}

struct Dataset
{
  LabelImageType::Pointer              labels = MakeBrain();
  vtkSmartPointer<vtkUnstructuredGrid> mesh = MakeInitialMesh(labels);
};

Dataset &
GetDataset()
{
  static Dataset dataset;
  return dataset;
}

void
Configure(vexa::TumorMassEffectGenerator & generator, unsigned int iterations, unsigned int threads)
{
  vexa::RandomGenerator::GetInstance()->Seed(87584359);
  generator.SetBrainElasticity(694e-6f, 0.4f);
  generator.SetFalxElasticity(2000e-6f, 0.4f);
  generator.SetKappa(100.0f);
  generator.SetDamping(0.95f);
  generator.SetNumberOfThreads(threads);
  generator.SetLabelImage(GetDataset().labels);
  generator.SetInitialMesh(GetDataset().mesh);
  generator.SetIterations(iterations);
  generator.SetInitialPressure(0.002f);
  generator.SetSolverIterations(10);
}

void
Stage(benchmark::State & state)
{
  const unsigned int iterations = static_cast<unsigned int>(state.range(0));
  const unsigned int threads = static_cast<unsigned int>(state.range(1));
  GetDataset();
  for (auto _ : state)
  {
    vexa::TumorMassEffectGenerator generator;
    Configure(generator, iterations, threads);
    generator.ComputeDeformation();
    const auto & t = generator.GetPhaseTimes();
    state.counters["distance_maps_s"] = t.distanceMaps;
    state.counters["mesh_build_s"] = t.meshBuild;
    state.counters["classification_s"] = t.classification;
    state.counters["forces_s"] = t.forces;
    state.counters["jacobi_s"] = t.jacobi;
    state.counters["gmres_s"] = t.gmres;
    state.counters["rasterization_s"] = t.rasterization;
    state.counters["field_update_s"] = t.fieldUpdate;
    state.counters["remesh_s"] = t.remesh;
    state.counters["nodes"] = generator.GetMesh()->GetVTKMesh()->GetNumberOfPoints();
    state.counters["elements"] = generator.GetMesh()->GetVTKMesh()->GetNumberOfCells();
  }
}
BENCHMARK(Stage)
  ->ArgsProduct({ { 1, 5 }, { 2, 8, 14 } })
  ->ArgNames({ "steps", "threads" })
  ->Iterations(1)
  ->Unit(benchmark::kSecond)
  ->UseRealTime();

// The stiffness product and the element-stiffness cache on the stage's mesh.
class ProductGenerator : public vexa::TumorMassEffectGenerator
{
public:
  void
  Prepare()
  {
    this->ComputeTumorCenters();
    this->BuildSimulationMesh();
    this->SetSimulationGrid(m_DomainMesh->GetVTKMesh());
    this->ClassifyNodes();
    this->ComputeElementLabels();
  }
  void
  RebuildStiffness()
  {
    this->ComputeElementLabels();
    this->UpdateElementStiffness();
  }
  VectorType
  Product(const VectorType & x)
  {
    return this->ProductKu(x);
  }
  VectorType
  ProductNoDiagonal(const VectorType & x)
  {
    return this->ProductKuNoDiagonal(x);
  }
  unsigned int
  Nodes() const
  {
    return this->GetNumberOfSimulationNodes();
  }
};

ProductGenerator &
GetProductGenerator()
{
  static ProductGenerator * generator = [] {
    auto * g = new ProductGenerator;
    Configure(*g, 1, 2);
    g->Prepare();
    return g;
  }();
  return *generator;
}

template<bool VWithDiagonal>
void
ProductKu(benchmark::State & state)
{
  ProductGenerator & generator = GetProductGenerator();
  generator.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
  vnl_vector<float> x(3 * generator.Nodes());
  for (unsigned int i = 0; i < x.size(); ++i)
  {
    x[i] = std::sin(0.01f * i);
  }
  auto product = [&generator](const vnl_vector<float> & v)
  { return VWithDiagonal ? generator.Product(v) : generator.ProductNoDiagonal(v); };
  product(x);
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(product(x));
  }
  state.counters["nodes"] = generator.Nodes();
  state.counters["elements"] = generator.GetMesh()->GetNumberOfElements();
}
void
ProductThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(2)->Arg(4)->Arg(8)->Arg(14)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(ProductKu, true)->Name("ProductKu")->Apply(ProductThreadCounts);
// The product Jacobi's sweeps apply, without the node-diagonal blocks.
BENCHMARK_TEMPLATE(ProductKu, false)->Name("ProductKuNoDiagonal")->Apply(ProductThreadCounts);

// What recomputing the element blocks in every product would add to it.
void
ElementStiffness(benchmark::State & state)
{
  ProductGenerator & generator = GetProductGenerator();
  generator.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state)
  {
    generator.RebuildStiffness();
  }
}
BENCHMARK(ElementStiffness)->Arg(2)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
