// Time to generate a phantom dataset, files included, for 1, 2 and all
// threads. The standard preset is what the main job generates; the small
// preset what end-to-end tests use. Run by hand:
//   bench_PhantomBench --benchmark_filter=standard
// and for the two-core figure under taskset -c 0,1.

#include "phantom/PhantomGenerator.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

void
Generate(benchmark::State & state, const char * preset)
{
  const unsigned int threads = static_cast<unsigned int>(state.range(0));
  std::string        directory =
    (std::filesystem::temp_directory_path() / ("kelvane-phantom-bench-" + std::string(preset) + "-XXXXXX")).string();
  if (::mkdtemp(directory.data()) == nullptr)
  {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  for (auto _ : state)
  {
    vexa::PhantomGenerator generator;
    generator.SetPreset(vexa::FindPhantomPreset(preset));
    generator.SetNumberOfThreads(threads);
    generator.Generate(directory);
  }
  std::filesystem::remove_all(directory);
  const auto & p = vexa::FindPhantomPreset(preset);
  state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(p.size[0]) * p.size[1] * p.size[2],
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void
Threads(benchmark::internal::Benchmark * b)
{
  const long all = std::max(2u, std::thread::hardware_concurrency());
  b->Arg(1)->Arg(2)->Arg(all)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(Generate, standard, "standard")->Apply(Threads);
BENCHMARK_CAPTURE(Generate, small, "small")->Apply(Threads);

BENCHMARK_MAIN();
