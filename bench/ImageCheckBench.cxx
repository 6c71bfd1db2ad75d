// The cost of checking the standard phantom's MetaImage files before they are
// read (header, inflating the data, scanning floats for non-finite values),
// against reading them: the check runs once per file of a run.
#include "StandardPhantom.h"

#include "common/MetaImageCheck.h"

#include <benchmark/benchmark.h>

namespace
{

const char * const kFiles[] = { "labels.mha", "p_white.mha", "dti.mha", "textures/t1_1.mha" };

void
BM_CheckMetaImageFile(benchmark::State & state)
{
  const std::string file = vexa::bench::StandardPhantomDirectory() + "/" + kFiles[state.range(0)];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(vexa::CheckMetaImageFile(file));
  }
  state.SetLabel(kFiles[state.range(0)]);
}
BENCHMARK(BM_CheckMetaImageFile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The reading itself, which the check comes before.
void
BM_ReadFloatImage(benchmark::State & state)
{
  const std::string file = vexa::bench::StandardPhantomDirectory() + "/" + kFiles[state.range(0)];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(vexa::ReadFloatImage(file));
  }
  state.SetLabel(kFiles[state.range(0)]);
}
BENCHMARK(BM_ReadFloatImage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
