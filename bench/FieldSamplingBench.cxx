// The field operations that sample a displacement field by linear
// interpolation, ITK's filters against the replacements with the same bytes,
// on 1, 2 and all threads, on the standard phantom's 181 x 217 x 181 grid
// with a tumour-like push of up to 5 mm that fades to exactly zero 45 mm from
// the centre, as a load step's field does outside the brain:
//   - the vector warp (itk::WarpVectorImageFilter),
//   - the composition of two fields (before: positions, ITK's warp, the
//     subtraction as three passes),
//   - the neighbour search inversion of 100 steps (ITK's iterative filter,
//     which runs on one thread whatever the row's count),
//   - the backward warps of a tissue map (itk::WarpImageFilter, linear) and
//     of labels (nearest neighbour; the replacement takes ITK's default
//     thread count, which each row sets to its own).
// The speed-up of a replacement is the ITK time of the same row divided by
// its time.
//
//   bench_FieldSamplingBench --benchmark_counters_tabular=true

#include "StandardPhantom.h"
#include "tests/support/ItkWarpReference.h"

#include "common/ImageTypes.h"
#include "common/ParallelFor.h"
#include "warp/DisplacementFields.h"
#include "warp/FieldInversion.h"

#include <benchmark/benchmark.h>
#include <itkIterativeInverseDisplacementFieldImageFilter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>

#include <cmath>
#include <limits>

namespace
{

using namespace vexa;
using PixelType = DisplacementFieldType::PixelType;
using vexa_test::ItkScalarWarp;
using vexa_test::ItkWarp;

// The cut-off lies at three sigma. Just inside it the push is still 0.55 * 45 * exp(-4.5), about
// 0.27 mm, so the field drops to zero in a small jump there.
constexpr double kSigma = 15.0;
constexpr double kReach = 45.0;

// Builds a radial field that points away from voxel (100, 120, 95) for a positive sign and towards
// it for a negative one, with its 5 mm peak 15 mm from that voxel. Beyond kReach the vectors are
// exactly zero, so most of the grid holds no displacement.
DisplacementFieldType::Pointer
TumourPush(double sign)
{
  auto                            field = DisplacementFieldType::New();
  DisplacementFieldType::SizeType size = { { 181, 217, 181 } };
  field->SetRegions(size);
  // With this origin, positions differ from indices: voxel (100, 120, 95) lies at (10, -6, 23) mm.
  // Code that samples the field has to convert between the two. Spacing stays 1, so the index
  // offsets used below are still lengths in mm.
  const double origin[3] = { -90.0, -126.0, -72.0 };
  field->SetOrigin(origin);
  field->Allocate();
  const double amplitude = sign * 5.0 / (kSigma * std::exp(-0.5));
  const double centre[3] = { 100.0, 120.0, 95.0 };
  PixelType *  v = field->GetBufferPointer();
  for (unsigned int z = 0; z < size[2]; ++z)
  {
    for (unsigned int y = 0; y < size[1]; ++y)
    {
      for (unsigned int x = 0; x < size[0]; ++x, ++v)
      {
        const double d[3] = { x - centre[0], y - centre[1], z - centre[2] };
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // Comparing squares avoids a square root per voxel. A voxel at exactly 45 mm still gets
        // the exponential value.
        const double g = r2 > kReach * kReach ? 0.0 : amplitude * std::exp(-r2 / (2 * kSigma * kSigma));
        for (unsigned int k = 0; k < 3; ++k)
        {
          (*v)[k] = static_cast<float>(g * d[k]);
        }
      }
    }
  }
  return field;
}

// A smooth map in [0, 1] and labels 0..9 in shells, on the field's grid.
template<typename TImage, typename F>
typename TImage::Pointer
Volume(const DisplacementFieldType * grid, F value)
{
  // CopyInformation takes over origin, spacing and direction, so the volume lines up with the
  // field in physical space. It does not set the buffered region, which Allocate needs; SetRegions
  // does that.
  auto image = TImage::New();
  image->CopyInformation(grid);
  image->SetRegions(grid->GetLargestPossibleRegion());
  image->Allocate();
  const auto size = grid->GetLargestPossibleRegion().GetSize();
  auto *     p = image->GetBufferPointer();
  for (unsigned int z = 0; z < size[2]; ++z)
  {
    for (unsigned int y = 0; y < size[1]; ++y)
    {
      // The value function gets index offsets from (90, 108, 90), not physical positions, so the
      // origin of the grid has no effect on the pattern.
      for (unsigned int x = 0; x < size[0]; ++x, ++p)
      {
        *p = value(x - 90.0, y - 108.0, z - 90.0);
      }
    }
  }
  return image;
}

// The order of the members matters: they are initialised as declared, and map and labels take
// their grid from deformation, which must already exist.
struct Fields
{
  DisplacementFieldType::Pointer deformation = TumourPush(-1.0);
  DisplacementFieldType::Pointer inverse = TumourPush(1.0);
  FloatImageType::Pointer        map =
    Volume<FloatImageType>(deformation,
                           [](double x, double y, double z)
                           { return static_cast<float>(0.5 + 0.5 * std::sin(0.05 * x + 0.07 * y - 0.03 * z)); });
  // The distance is cut to a whole number, then divided by 10 as an integer: 37.6 gives 37 / 10 =
  // 3. From 100 mm the modulo starts again at 0, so a corner voxel at about 167 mm gets label 6.
  LabelImageType::Pointer labels =
    Volume<LabelImageType>(deformation,
                           [](double x, double y, double z)
                           { return static_cast<unsigned char>(int(std::sqrt(x * x + y * y + z * z)) / 10 % 10); });
};

// The const protects the pointers in the struct, not the pixels they lead to. The benchmarks must
// leave the images unchanged, because later rows read the same ones.
const Fields &
Shared()
{
  static const Fields fields;
  return fields;
}

// Warps the deformation through the inverse with a padding value of 0. WarpReplacement() passes
// the same fields and padding, so the two rows differ only in the implementation.
void
WarpItk(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ItkWarp(Shared().deformation, Shared().inverse, 0.0f, threads)->GetBufferPointer());
  }
}

void
WarpReplacement(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(
      WarpDisplacementField(Shared().deformation, Shared().inverse, 0.0f, threads)->GetBufferPointer());
  }
}

// The composition as three passes around ITK's warp, each pass over z-planes
// on the row's threads.
DisplacementFieldType::Pointer
ItkCompose(const DisplacementFieldType * a, const DisplacementFieldType * b, unsigned int threads)
{
  // The size of a drives both voxel passes, including the one over w, and offsets are counted from
  // index 0. The fields must therefore share one size, with regions that start at 0.
  const auto region = a->GetLargestPossibleRegion();
  const auto size = region.GetSize();
  // Calls body with the buffer offset and the physical position of each voxel. Blocks of z-planes
  // run on different threads, so body may write only to its own voxel.
  auto       forEachVoxel = [&](const DisplacementFieldType * grid, auto && body)
  {
    ParallelFor(threads,
                0,
                size[2],
                [&](std::size_t zBegin, std::size_t zEnd, unsigned int)
                {
                  for (std::size_t z = zBegin; z < zEnd; ++z)
                  {
                    for (std::size_t y = 0; y < size[1]; ++y)
                    {
                      for (std::size_t x = 0; x < size[0]; ++x)
                      {
                        // ITK indices are signed. The explicit conversions are needed because a
                        // braced list does not accept the narrowing from std::size_t.
                        const itk::Index<3>   index = { { long(x), long(y), long(z) } };
                        itk::Point<double, 3> p;
                        grid->TransformIndexToPhysicalPoint(index, p);
                        body(x + size[0] * (y + size[1] * z), p);
                      }
                    }
                  }
                });
  };
  // This image holds absolute positions x + a(x) on the grid of a, not displacements. Sampling it
  // through b gives x + b(x) + a(x + b(x)), and subtracting x in the last pass leaves the
  // composition. With constant shifts of 1 in a and 2 in b, the voxel at 10 reads 13 at position
  // 12, and 13 - 10 = 3.
  auto positions = DisplacementFieldType::New();
  positions->CopyInformation(a);
  positions->SetRegions(region);
  positions->Allocate();
  PixelType * p = positions->GetBufferPointer();
  forEachVoxel(a,
               [&](std::size_t v, const itk::Point<double, 3> & x)
               {
                 for (unsigned int k = 0; k < 3; ++k)
                 {
                   p[v][k] = static_cast<float>(x[k] + a->GetBufferPointer()[v][k]);
                 }
               });
  // Infinity marks the samples that fall outside the grid, since no finite position can be
  // confused with it. Padding with 0 would look like a valid position.
  DisplacementFieldType::Pointer w = ItkWarp(positions, b, std::numeric_limits<float>::infinity(), threads);
  PixelType *                    out = w->GetBufferPointer();
  forEachVoxel(w,
               [&](std::size_t v, const itk::Point<double, 3> & x)
               {
                 // One infinite component is enough to set the whole vector to zero. Without this
                 // test the subtraction would leave infinity in the field. The pass overwrites the
                 // warp's output in place.
                 const bool outside = std::isinf(out[v][0]) || std::isinf(out[v][1]) || std::isinf(out[v][2]);
                 for (unsigned int k = 0; k < 3; ++k)
                 {
                   out[v][k] = outside ? 0.0f : static_cast<float>(out[v][k] - x[k]);
                 }
               });
  return w;
}

// The measured time covers all three passes and the allocation of the position image in each
// iteration.
void
ComposeItk(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ItkCompose(Shared().deformation, Shared().inverse, threads)->GetBufferPointer());
  }
}

void
ComposeReplacement(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(
      ComposeDisplacementFields(Shared().deformation, Shared().inverse, threads)->GetBufferPointer());
  }
}

// A load step's settings: 100 steps, 1e-4 mm.
void
InvertItk(benchmark::State & state)
{
  // The return value is dropped because the filter gets no thread count. The call still sets ITK's
  // default for this row.
  bench::UseThreads(state.range(0));
  using FilterType = itk::IterativeInverseDisplacementFieldImageFilter<DisplacementFieldType, DisplacementFieldType>;
  for (auto _ : state)
  {
    auto filter = FilterType::New();
    filter->SetInput(Shared().deformation);
    filter->SetNumberOfIterations(100);
    filter->SetStopValue(1e-4);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
}

void
InvertReplacement(benchmark::State & state)
{
  const unsigned int           threads = bench::UseThreads(state.range(0));
  // These have to match the iteration count and stop value given to ITK's filter in InvertItk(),
  // or the two times would belong to different amounts of work.
  const FieldInversionSettings settings = { FieldInversionMethod::NeighbourSearch, 100, 1e-4 };
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(InvertDisplacementField(Shared().deformation, settings, threads)->GetBufferPointer());
  }
}

void
MapWarpItk(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ItkScalarWarp<FloatImageType, itk::LinearInterpolateImageFunction<FloatImageType, double>>(
                               Shared().map, Shared().deformation, threads)
                               ->GetBufferPointer());
  }
}

void
MapWarpReplacement(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(WarpMap(Shared().map, Shared().deformation, threads)->GetBufferPointer());
  }
}

// Nearest neighbour returns only labels that occur in the input. Linear interpolation between
// labels 2 and 4 could yield 3, which belongs to another shell.
void
LabelWarpItk(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(
      ItkScalarWarp<LabelImageType, itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>>(
        Shared().labels, Shared().deformation, threads)
        ->GetBufferPointer());
  }
}

void
LabelWarpReplacement(benchmark::State & state)
{
  // WarpLabels() has no thread parameter, so this call is the only thing that gives the row its
  // thread count.
  bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(WarpLabels(Shared().labels, Shared().deformation)->GetBufferPointer());
  }
}

// Each row runs exactly three iterations and reports their mean, in wall time so that work on
// other threads counts. The argument 0 is passed on to bench::UseThreads() and stands for all
// threads.
void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(WarpItk)->Apply(ThreadCounts);
BENCHMARK(WarpReplacement)->Apply(ThreadCounts);
BENCHMARK(ComposeItk)->Apply(ThreadCounts);
BENCHMARK(ComposeReplacement)->Apply(ThreadCounts);
// The only benchmark here with a single row: the filter runs on one thread, so its time serves as
// the reference for each thread count of InvertReplacement.
BENCHMARK(InvertItk)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(InvertReplacement)->Apply(ThreadCounts);
BENCHMARK(MapWarpItk)->Apply(ThreadCounts);
BENCHMARK(MapWarpReplacement)->Apply(ThreadCounts);
BENCHMARK(LabelWarpItk)->Apply(ThreadCounts);
BENCHMARK(LabelWarpReplacement)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
