// The machine's memory bandwidth, as a STREAM-like copy and triad over float
// volumes of the standard phantom's size (181 x 217 x 181) and four times it
// (past the last-level cache), split with ParallelFor as the voxel loops of a
// run are: the ceiling for the loops that stream whole volumes, on 1, 2 and
// all threads. bytes_per_second counts every byte read and written.
//
//   bench_StreamBench
#include "common/ParallelFor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace
{

constexpr std::size_t kVolume = 181u * 217u * 181u;

unsigned int
Threads(long argument)
{
  return argument > 0 ? static_cast<unsigned int>(argument) : std::max(1u, std::thread::hardware_concurrency());
}

template<int VArrays>
void
Stream(benchmark::State & state)
{
  const unsigned int threads = Threads(state.range(0));
  const std::size_t  n = kVolume * static_cast<std::size_t>(state.range(1));
  std::vector<float> a(n, 1.0f), b(n, 2.0f), c(n, 0.5f);
  const float        scalar = 3.0f;
  for (auto _ : state)
  {
    vexa::ParallelFor(threads,
                      0,
                      n,
                      [&](std::size_t begin, std::size_t end, unsigned int)
                      {
                        if (VArrays == 2)
                        {
                          std::copy(b.data() + begin, b.data() + end, a.data() + begin);
                        }
                        else
                        {
                          for (std::size_t i = begin; i < end; ++i)
                          {
                            a[i] = b[i] + scalar * c[i];
                          }
                        }
                      });
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes_per_second"] =
    benchmark::Counter(static_cast<double>(VArrays * n * sizeof(float)), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threads;
}

void
Sizes(benchmark::internal::Benchmark * b)
{
  b->ArgsProduct({ { 1, 2, 0 }, { 1, 4 } })
    ->ArgNames({ "threads", "volumes" })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(Stream, 2)->Name("Copy")->Apply(Sizes);
BENCHMARK_TEMPLATE(Stream, 3)->Name("Triad")->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
