// The distance maps of the standard phantom, ITK's filters against the
// replacement with the same bytes, on 1, 2 and all threads: one signed map of
// the tumour (the enhancement's map) and the three signed maps of brain,
// tumour and fluid that each generator stage makes. The speed-up of a
// replacement is the ITK time of the same row divided by its time.
//
//   bench_DistanceMapBench --benchmark_filter=Tumor
#include "StandardPhantom.h"

#include "common/DanielssonDistanceMap.h"
#include "tests/support/ItkDistanceReference.h"

#include <benchmark/benchmark.h>
#include <itkMultiThreaderBase.h>

#include <functional>
#include <thread>

namespace
{

using namespace vexa;

const LabelImageType *
Labels()
{
  static LabelImageType::Pointer labels = bench::ReadPhantomInputs(bench::StandardPhantomDirectory(), 5).labels;
  return labels;
}

const std::vector<std::function<bool(unsigned char)>> &
Selections()
{
  static const std::vector<std::function<bool(unsigned char)>> select = { [](unsigned char l) { return l != 0; },
                                                                          [](unsigned char l) { return l == 5; },
                                                                          [](unsigned char l) { return l == 3; } };
  return select;
}

// The scheme the stages used before: both unsigned maps of every mask as
// separate ITK filters, all on threads of their own at once.
std::vector<FloatImageType::Pointer>
ItkThreeMaps(const std::vector<LabelImageType::Pointer> & masks)
{
  std::vector<FloatImageType::Pointer> unsignedMaps(2 * masks.size());
  std::vector<std::thread>             workers;
  for (std::size_t j = 0; j < unsignedMaps.size(); ++j)
  {
    workers.emplace_back(
      [&, j]
      {
        const LabelImageType * mask = masks[j / 2];
        unsignedMaps[j] =
          vexa_test::ItkUnsigned(j % 2 == 0 ? mask : vexa_test::ItkDilatedComplement(mask).GetPointer());
      });
  }
  for (std::thread & t : workers)
  {
    t.join();
  }
  std::vector<FloatImageType::Pointer> result;
  for (std::size_t m = 0; m < masks.size(); ++m)
  {
    result.push_back(vexa_test::ItkDifference(unsignedMaps[2 * m], unsignedMaps[2 * m + 1]));
  }
  return result;
}

void
TumorItk(benchmark::State & state)
{
  const unsigned int            threads = bench::UseThreads(state.range(0));
  const LabelImageType::Pointer mask = DanielssonDistanceMap::MakeMasks(Labels(), { Selections()[1] }, threads)[0];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(vexa_test::ItkSigned(mask, threads));
  }
}

void
TumorReplacement(benchmark::State & state)
{
  const unsigned int            threads = bench::UseThreads(state.range(0));
  const LabelImageType::Pointer mask = DanielssonDistanceMap::MakeMasks(Labels(), { Selections()[1] }, threads)[0];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(DanielssonDistanceMap::SignedLikeITK(mask, threads));
  }
}

void
ThreeMapsItk(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  const auto         masks = DanielssonDistanceMap::MakeMasks(Labels(), Selections(), threads);
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ItkThreeMaps(masks));
  }
}

void
ThreeMapsReplacement(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  const auto         masks = DanielssonDistanceMap::MakeMasks(Labels(), Selections(), threads);
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(DanielssonDistanceMap::SignedOfMaskImages(masks, threads));
  }
}

void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}

BENCHMARK(TumorItk)->Apply(ThreadCounts);
BENCHMARK(TumorReplacement)->Apply(ThreadCounts);
BENCHMARK(ThreeMapsItk)->Apply(ThreadCounts);
BENCHMARK(ThreeMapsReplacement)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
