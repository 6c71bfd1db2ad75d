// The cubic B-spline coefficients of a distance map of the standard phantom
// (the brain's signed map, as the meshing of both generators makes it):
// ITK's decomposition filter against the replacement with the same bits, on
// 1, 2 and all threads. The speed-up is the ITK time of the same row divided
// by the replacement's.
//
//   bench_SplineCoefficientsBench
#include "StandardPhantom.h"

#include "common/DanielssonDistanceMap.h"
#include "warp/BSplinePrefilter.h"

#include <benchmark/benchmark.h>
#include <itkBSplineDecompositionImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <thread>

namespace
{

using namespace vexa;

const FloatImageType *
BrainMap()
{
  static FloatImageType::Pointer map =
    DanielssonDistanceMap::SignedOfMasks(bench::ReadPhantomInputs(bench::StandardPhantomDirectory(), 5).labels,
                                         { [](unsigned char l) { return l != 0; } },
                                         std::max(1u, std::thread::hardware_concurrency()))[0];
  return map;
}

void
CoefficientsItk(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const FloatImageType * map = BrainMap();
  for (auto _ : state)
  {
    using DecompositionType = itk::BSplineDecompositionImageFilter<FloatImageType, CoefficientImageType>;
    auto filter = DecompositionType::New();
    filter->SetSplineOrder(3);
    filter->SetInput(map);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
}

void
CoefficientsReplacement(benchmark::State & state)
{
  const unsigned int     threads = bench::UseThreads(state.range(0));
  const FloatImageType * map = BrainMap();
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(CubicBSplineCoefficients(map, threads));
  }
}

void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(CoefficientsItk)->Apply(ThreadCounts);
BENCHMARK(CoefficientsReplacement)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
