// Nodal values of the standard phantom's mesh (117 187 cells) turned into
// voxels of its 181 x 217 x 181 label grid: the displacement (three values
// per node) and the concentration (one, without smoothing), on 1, 2 and all
// threads.
//
//   bench_RasterizationBench --benchmark_counters_tabular=true
#include "StandardPhantom.h"

#include "fem/LinearTetrahedralMesh.h"
#include "warp/NodalRasterization.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

using namespace vexa;

// What both benchmarks read, plus the field that Displacement overwrites in every iteration.
struct Inputs
{
  LabelImageType::Pointer        labels;
  LinearTetrahedralMesh          mesh;
  std::vector<float>             displacement, concentration;
  DisplacementFieldType::Pointer field;
};

Inputs &
Shared()
{
  // Built on the first call and never deleted, so no destructor runs at exit. The benchmarks call
  // this before their loops, which keeps reading the phantom out of the timings.
  static Inputs * inputs = []
  {
    auto *               in = new Inputs;
    bench::PhantomInputs phantom = bench::ReadPhantomInputs(bench::StandardPhantomDirectory(), 5);
    in->labels = phantom.labels;
    in->mesh.SetVTKMesh(phantom.mesh);
    const unsigned int n = in->mesh.GetNumberOfNodes();
    // Node i has its x, y and z values at 3i, 3i + 1 and 3i + 2. The cast makes the product
    // std::size_t before it can overflow.
    in->displacement.resize(3 * std::size_t(n));
    in->concentration.resize(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      const double * p = in->mesh.GetNodeCoordinates(i);
      for (unsigned int k = 0; k < 3; ++k)
      {
        // The phase k makes the components differ: a node at the origin gets 0, 0.84 and 0.91.
        in->displacement[3 * i + k] = static_cast<float>(std::sin(0.05 * p[k] + k));
      }
      in->concentration[i] = static_cast<float>(std::exp(-0.001 * (p[0] * p[0] + p[1] * p[1])));
    }
    in->field = DisplacementFieldType::New();
    // This copies spacing, origin and direction but allocates no voxels; the regions must be set
    // before Allocate.
    in->field->CopyInformation(in->labels);
    in->field->SetRegions(in->labels->GetLargestPossibleRegion());
    in->field->Allocate();
    return in;
  }();
  return *inputs;
}

void
Displacement(benchmark::State & state)
{
  Inputs &           in = Shared();
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    RasterizeDisplacement(&in.mesh, in.labels, in.displacement.data(), in.field, threads);
  }
  state.counters["threads"] = threads;
}

void
Concentration(benchmark::State & state)
{
  Inputs &           in = Shared();
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    // Unlike Displacement, which fills a field allocated beforehand, this times the making and
    // release of the result too.
    benchmark::DoNotOptimize(
      RasterizeConcentration(&in.mesh, in.labels, in.concentration.data(), in.concentration.size(), 0.0f, threads));
  }
  state.counters["threads"] = threads;
}

void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  // The argument 0 stands for every core; the threads counter shows the number it became.
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(Displacement)->Apply(ThreadCounts);
BENCHMARK(Concentration)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
