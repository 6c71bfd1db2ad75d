// The mass-effect stage on the standard phantom (181 x 217 x 181 voxels of
// 1 mm) with its default tumour seed, and the stiffness product on the
// stage's first simulation mesh.
//
// The dataset is read from $KELVANE_PHANTOM_DIR (written by
// `kelvane-phantom --preset standard <dir>`); when the phantom library is
// built in, a missing directory is generated first. The generator is set up
// as a run sets it up: the dataset's params.xml, the seed cleaned against the
// anatomy and marked as tumour in the labels; only the load steps and the
// thread count come from the benchmark arguments (threads 0: every core, as
// number-of-threads 0 of a run; the generator never takes fewer than 2
// workers). The counters are the seconds of each phase in one run, summed
// over the load steps.
//
//   bench_MassEffectBench --benchmark_filter=Stage --benchmark_counters_tabular=true
//   taskset -c 0 bench_MassEffectBench --benchmark_filter='/threads:1$'   # on one core
//   /usr/bin/time -v bench_MassEffectBench ...                            # peak memory
#include "StandardPhantom.h"

#include "common/ParallelFor.h"
#include "common/RandomGenerator.h"
#include "masseffect/MassEffectMesh.h"
#include "masseffect/TumorMassEffectGenerator.h"

#include <benchmark/benchmark.h>

#include <itkMultiThreaderBase.h>

#include <chrono>
#include <cmath>
#include <string>

namespace
{

using namespace vexa;

// ITK's default before any benchmark changes it: what "every core" means.
unsigned int
AllThreads()
{
  static const unsigned int all = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return all;
}

// The inputs of the stage as the loading hands them on.
struct Dataset : bench::PhantomInputs
{
  Dataset()
    : bench::PhantomInputs(
        bench::ReadPhantomInputs(bench::StandardPhantomDirectory(), TumorMassEffectGenerator::TumorLabel))
  {
  }
};

Dataset &
GetDataset()
{
  static Dataset dataset;
  return dataset;
}

// The thread count for the generator and for ITK's filters: 0 leaves ITK at
// every core and lets the generator resolve 0 as a run does.
unsigned int
UseThreads(long argument)
{
  const unsigned int all = AllThreads();
  const unsigned int threads = static_cast<unsigned int>(argument);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads > 0 ? threads : all);
  return threads;
}

// The configuration calls of the stage, in its order, from the dataset's
// parameters.
void
Configure(TumorMassEffectGenerator & generator, unsigned int iterations, unsigned int threads)
{
  const Dataset &                   data = GetDataset();
  const ZuvazAzoulationParameters & p = *data.parameters;
  RandomGenerator::GetInstance()->Seed(87584359);
  generator.SetBrainElasticity(static_cast<float>(p.GetBrainYoungModulus() * 1e-6),
                               static_cast<float>(p.GetBrainPoissonRatio()));
  generator.SetFalxElasticity(static_cast<float>(p.GetFalxYoungModulus() * 1e-6),
                              static_cast<float>(p.GetFalxPoissonRatio()));
  generator.SetKappa(static_cast<float>(p.GetDeformationKappa()));
  generator.SetDamping(static_cast<float>(p.GetDeformationDamping()));
  generator.SetLabelImage(data.labels);
  generator.SetInitialMesh(data.mesh);
  generator.SetIterations(iterations);
  generator.SetInitialPressure(static_cast<float>(p.GetDeformationInitialPressure() * 0.001));
  generator.SetQHullFlag(p.GetQHullFlag());
  generator.SetSolverIterations(static_cast<unsigned int>(p.GetDeformationSolverIterations()));
  generator.SetNumberOfThreads(threads);
}

// The generator of one stage run, configuration included (its distance maps
// are made when it receives the labels). other_s is what the phases leave
// unaccounted: the tumour centres, the field allocation and the set-up.
void
Stage(benchmark::State & state)
{
  const unsigned int iterations = static_cast<unsigned int>(state.range(0));
  const unsigned int threads = UseThreads(state.range(1));
  GetDataset();
  for (auto _ : state)
  {
    const auto               start = std::chrono::steady_clock::now();
    TumorMassEffectGenerator generator;
    Configure(generator, iterations, threads);
    generator.ComputeDeformation();
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto & t = generator.GetPhaseTimes();
    const double phases = t.distanceMaps + t.meshBuild + t.classification + t.forces + t.jacobi + t.gmres +
                          t.rasterization + t.fieldUpdate + t.remesh;
    state.counters["distance_maps_s"] = t.distanceMaps;
    state.counters["mesh_build_s"] = t.meshBuild;
    state.counters["classification_s"] = t.classification;
    state.counters["forces_s"] = t.forces;
    state.counters["jacobi_s"] = t.jacobi;
    state.counters["gmres_s"] = t.gmres;
    state.counters["rasterization_s"] = t.rasterization;
    state.counters["field_update_s"] = t.fieldUpdate;
    state.counters["remesh_s"] = t.remesh;
    state.counters["other_s"] = total - phases;
    state.counters["nodes"] = static_cast<double>(generator.GetMesh()->GetVTKMesh()->GetNumberOfPoints());
    state.counters["elements"] = static_cast<double>(generator.GetMesh()->GetVTKMesh()->GetNumberOfCells());
  }
  state.counters["workers"] = ResolveThreadCount(threads);
}
BENCHMARK(Stage)
  ->ArgsProduct({ { 1, 5 }, { 1, 2, 0 } })
  ->ArgNames({ "steps", "threads" })
  ->Iterations(1)
  ->Unit(benchmark::kSecond)
  ->UseRealTime();

// The stiffness product and the element-stiffness cache on the simulation
// mesh of the first load step.
class ProductGenerator : public TumorMassEffectGenerator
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
    return this->GetElasticOperator().Apply(x);
  }
  VectorType
  ProductNoDiagonal(const VectorType & x)
  {
    return this->GetElasticOperator().ApplyNoDiagonal(x);
  }
  unsigned int
  Nodes() const
  {
    return this->GetNumberOfSimulationNodes();
  }
  unsigned int
  Elements() const
  {
    return this->GetNumberOfSimulationElements();
  }
};

ProductGenerator &
GetProductGenerator()
{
  static ProductGenerator * generator = []
  {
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
  const unsigned int threads = UseThreads(state.range(0));
  generator.SetNumberOfThreads(threads);
  vnl_vector<float> x(3 * generator.Nodes());
  for (unsigned int i = 0; i < x.size(); ++i)
  {
    x[i] = std::sin(0.01f * static_cast<float>(i));
  }
  auto product = [&generator](const vnl_vector<float> & v)
  { return VWithDiagonal ? generator.Product(v) : generator.ProductNoDiagonal(v); };
  // The first product fills the element-stiffness cache.
  product(x);
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(product(x));
  }
  state.counters["nodes"] = generator.Nodes();
  state.counters["elements"] = generator.Elements();
  state.counters["workers"] = ResolveThreadCount(threads);
  state.counters["products_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
void
ProductThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(ProductKu, true)->Name("ProductKu")->Apply(ProductThreadCounts);
// The product Jacobi's sweeps apply, without the node-diagonal blocks.
BENCHMARK_TEMPLATE(ProductKu, false)->Name("ProductKuNoDiagonal")->Apply(ProductThreadCounts);

// What recomputing the element blocks in every product would add to it.
void
ElementStiffness(benchmark::State & state)
{
  ProductGenerator & generator = GetProductGenerator();
  const unsigned int threads = UseThreads(state.range(0));
  generator.SetNumberOfThreads(threads);
  for (auto _ : state)
  {
    generator.RebuildStiffness();
  }
  state.counters["workers"] = ResolveThreadCount(threads);
}
BENCHMARK(ElementStiffness)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The passes over the labels before the domain mesh's points are inserted:
// the tumour centres (on the main thread) and the tumour surface (on a worker
// beside the spline and the boundary voxels).
void
TumorCenters(benchmark::State & state)
{
  const LabelImageType * labels = GetDataset().labels;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(MassEffectMesh::ComputeTumorCenters(labels));
  }
}
BENCHMARK(TumorCenters)->Unit(benchmark::kMillisecond)->UseRealTime();

void
TumorSurface(benchmark::State & state)
{
  const LabelImageType * labels = GetDataset().labels;
  std::size_t            points = 0;
  for (auto _ : state)
  {
    points = MassEffectMesh::ComputeTumorSurfacePoints(labels).size() / 3;
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(TumorSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
