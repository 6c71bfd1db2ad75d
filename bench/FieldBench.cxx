// Wall time of the field operations of a load step on a 128^3 grid (1 mm)
// with a smooth radial push of up to 5 mm around the middle, on 1, 2 and 4
// threads, and of ITK's single-threaded iterative inversion that the
// neighbour search reproduces byte for byte.
//
//   bench_FieldBench --benchmark_counters_tabular=true

#include "common/ImageTypes.h"
#include "warp/DisplacementFields.h"
#include "warp/FieldInversion.h"

#include <benchmark/benchmark.h>
#include <itkIterativeInverseDisplacementFieldImageFilter.h>

#include <cmath>

namespace
{

using vexa::DisplacementFieldType;

// The field keeps ITK's default origin and unit spacing, so index offsets in RadialPush() are
// distances in mm.
constexpr unsigned int kSize = 128;
constexpr double       kSigma = 15.0;

// p(x) = A (x - c) exp(-|x - c|^2 / (2 sigma^2)), 5 mm at |x - c| = sigma,
// times sign.
DisplacementFieldType::Pointer
RadialPush(double sign)
{
  auto                            field = DisplacementFieldType::New();
  DisplacementFieldType::SizeType size = { { kSize, kSize, kSize } };
  field->SetRegions(size);
  field->Allocate();
  // The length A * r * exp(-r^2 / (2 sigma^2)) peaks at r = sigma, where it is A * sigma *
  // exp(-0.5). Solving for a peak of 5 mm gives A = 5 / (15 * 0.6065), about 0.55.
  const double amplitude = sign * 5.0 / (kSigma * std::exp(-0.5));
  // The centre is 63.5, midway between two voxels, so the push is symmetric on the grid and no
  // voxel sits exactly on the centre.
  const double centre = (kSize - 1) / 2.0;
  auto *       v = field->GetBufferPointer();
  for (unsigned int z = 0; z < kSize; ++z)
  {
    for (unsigned int y = 0; y < kSize; ++y)
    {
      for (unsigned int x = 0; x < kSize; ++x, ++v)
      {
        const double d[3] = { x - centre, y - centre, z - centre };
        const double g = amplitude * std::exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / (2 * kSigma * kSigma));
        for (unsigned int k = 0; k < 3; ++k)
        {
          (*v)[k] = static_cast<float>(g * d[k]);
        }
      }
    }
  }
  return field;
}

struct Fields
{
  DisplacementFieldType::Pointer deformation = RadialPush(-1.0);
  DisplacementFieldType::Pointer inverse = RadialPush(1.0);
  DisplacementFieldType::Pointer step = RadialPush(0.1);
};

// The fields are built on the first call and then reused, so the benchmarks that take them must
// only read them.
Fields &
Shared()
{
  static Fields fields;
  return fields;
}

void
Compose(benchmark::State & state)
{
  const auto threads = static_cast<unsigned int>(state.range(0));
  for (auto _ : state)
  {
    auto c = vexa::ComposeDisplacementFields(Shared().deformation, Shared().inverse, threads);
    benchmark::DoNotOptimize(c->GetBufferPointer());
  }
}

// The destructive tensor warp's settings (50 steps, 0.01 mm) and the load
// step's (100 steps, 1e-4 mm).
void
Invert(benchmark::State & state)
{
  // The second argument sets the step limit and also selects the stop value: 50 goes with 0.01 and
  // other counts with 1e-4. InvertWithItk() repeats this pairing, and both must change together
  // for their rows to stay comparable.
  const vexa::FieldInversionSettings settings = { vexa::FieldInversionMethod::NeighbourSearch,
                                                  static_cast<unsigned int>(state.range(1)),
                                                  state.range(1) == 50 ? 0.01 : 1e-4 };
  const auto                         threads = static_cast<unsigned int>(state.range(0));
  for (auto _ : state)
  {
    auto v = vexa::InvertDisplacementField(Shared().deformation, settings, threads);
    benchmark::DoNotOptimize(v->GetBufferPointer());
  }
}

void
InvertWithItk(benchmark::State & state)
{
  using FilterType = itk::IterativeInverseDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
  for (auto _ : state)
  {
    auto filter = FilterType::New();
    filter->SetInput(Shared().deformation);
    // Here the first argument is the number of steps, not a thread count as in the other
    // benchmarks.
    filter->SetNumberOfIterations(static_cast<unsigned int>(state.range(0)));
    filter->SetStopValue(state.range(0) == 50 ? 0.01 : 1e-4);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
}

void
StepAccumulation(benchmark::State & state)
{
  const vexa::StepAccumulationSettings settings = { 4.0, { vexa::FieldInversionMethod::NeighbourSearch, 100, 1e-4 } };
  const auto                           threads = static_cast<unsigned int>(state.range(0));
  // These two fields are built locally because the accumulation receives them as its running
  // state; changes to them cannot reach the fields in Shared(). They are not reset between
  // iterations.
  auto                                 deformation = RadialPush(-1.0);
  auto                                 inverse = RadialPush(1.0);
  for (auto _ : state)
  {
    vexa::AccumulateDisplacementStep(Shared().step, settings, deformation, inverse, threads);
    benchmark::DoNotOptimize(deformation->GetBufferPointer());
  }
}

void
Threads(benchmark::internal::Benchmark * b)
{
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Compose)->Apply(Threads);
// The names follow the order in which Invert() reads its arguments, threads first and steps
// second. The product gives 3 * 2 = 6 rows.
BENCHMARK(Invert)
  ->ArgNames({ "threads", "steps" })
  ->ArgsProduct({ { 1, 2, 4 }, { 50, 100 } })
  ->UseRealTime()
  ->Unit(benchmark::kMillisecond);
BENCHMARK(InvertWithItk)->ArgName("steps")->Arg(50)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StepAccumulation)->Apply(Threads);

} // namespace

BENCHMARK_MAIN();
