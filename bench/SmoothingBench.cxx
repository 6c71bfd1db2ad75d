// The two Gaussian smoothings of the run on the standard phantom, ITK's
// filters against the replacements with the same bytes, on 1, 2 and all
// threads: the discrete Gaussian of a probability map (float, variance 0.5)
// and of the seed (labels, variance 2), and the recursive blur of a step
// displacement field (kernel width 4, each component through ITK's smoother
// as the blur did before). The speed-up of a replacement is the ITK time of
// the same row divided by its time.
//
// Run each thread count in a process of its own, since ITK's thread pool
// keeps the size of its first use:
//
//   bench_SmoothingBench --benchmark_filter=threads:2/
#include "StandardPhantom.h"

#include "common/ImageOnGrid.h"
#include "common/ImageSmoothing.h"
#include "tests/support/ItkSmoothingReference.h"
#include "warp/VectorBlurImageFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

using namespace vexa;

const bench::PhantomInputs &
Inputs()
{
  static const bench::PhantomInputs inputs = bench::ReadPhantomInputs(bench::StandardPhantomDirectory(), 5);
  return inputs;
}

// A smooth field with a bump around the tumour's usual place, on the grid
// of the labels.
const DisplacementFieldType *
Field()
{
  static DisplacementFieldType::Pointer field = []
  {
    auto         f = NewImageOnGrid<DisplacementFieldType>(Inputs().labels);
    const auto & size = f->GetLargestPossibleRegion().GetSize();
    auto *       p = f->GetBufferPointer();
    for (std::size_t z = 0, i = 0; z < size[2]; ++z)
    {
      for (std::size_t y = 0; y < size[1]; ++y)
      {
        for (std::size_t x = 0; x < size[0]; ++x, ++i)
        {
          const double dx = static_cast<double>(x) - 0.6 * static_cast<double>(size[0]);
          const double dy = static_cast<double>(y) - 0.4 * static_cast<double>(size[1]);
          const double dz = static_cast<double>(z) - 0.5 * static_cast<double>(size[2]);
          const double w = 3.0 * std::exp(-(dx * dx + dy * dy + dz * dz) / 400.0);
          p[i][0] = static_cast<float>(w * dx / 20.0);
          p[i][1] = static_cast<float>(w * dy / 20.0);
          p[i][2] = static_cast<float>(w * dz / 20.0 + 0.01 * static_cast<double>((x * 7 + y * 3 + z) % 11));
        }
      }
    }
    return f;
  }();
  return field;
}

// The blur as it was: the components smoothed by ITK's filter one by one
// and copied back.
DisplacementFieldType::Pointer
ItkBlur(const DisplacementFieldType * field, double width)
{
  auto              out = NewImageOnGrid<DisplacementFieldType>(field);
  const auto        smoothed = vexa_test::ItkComponentBlur(field, width);
  const std::size_t count = field->GetLargestPossibleRegion().GetNumberOfPixels();
  for (unsigned int c = 0; c < 3; ++c)
  {
    for (std::size_t i = 0; i < count; ++i)
    {
      out->GetBufferPointer()[i][c] = smoothed[c]->GetBufferPointer()[i];
    }
  }
  return out;
}

void
ProbabilityItk(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const FloatImageType * image = Inputs().probabilities[0];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(vexa_test::ItkDiscreteGaussian(image, 0.5));
  }
}

void
ProbabilityReplacement(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const FloatImageType * image = Inputs().probabilities[0];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(SmoothImage(image, 0.5));
  }
}

void
SeedItk(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const LabelImageType * seed = Inputs().seed;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(vexa_test::ItkDiscreteGaussian(seed, 2.0));
  }
}

void
SeedReplacement(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const LabelImageType * seed = Inputs().seed;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(SmoothImage(seed, 2.0));
  }
}

void
FieldItk(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const DisplacementFieldType * field = Field();
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ItkBlur(field, 4.0));
  }
}

void
FieldReplacement(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  const DisplacementFieldType * field = Field();
  for (auto _ : state)
  {
    auto blur = VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>::New();
    blur->SetInput(field);
    blur->SetKernelWidth(4.0);
    blur->Update();
    benchmark::DoNotOptimize(blur->GetOutput());
  }
}

void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(ProbabilityItk)->Apply(ThreadCounts);
BENCHMARK(ProbabilityReplacement)->Apply(ThreadCounts);
BENCHMARK(SeedItk)->Apply(ThreadCounts);
BENCHMARK(SeedReplacement)->Apply(ThreadCounts);
BENCHMARK(FieldItk)->Apply(ThreadCounts);
BENCHMARK(FieldReplacement)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
