// The enhancement's mask dilation on the standard phantom grid (181 x 217 x
// 181): itk::BinaryDilateImageFilter with a ball of radius 1 against
// ContrastEnhancementFilter::DilateMask, same bytes, on 1, 2 and all
// threads. The mask holds a few thousand scattered voxels and a ball of
// radius 15, as the source and sink chains leave them. The speed-up is the
// ITK row's time divided by the replacement's.
//
//   bench_MaskDilationBench
#include "StandardPhantom.h"

#include "imaging/ContrastEnhancementFilter.h"

#include <benchmark/benchmark.h>
#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>

#include <cstdint>

namespace
{

using namespace vexa;

const LabelImageType *
Mask()
{
  static LabelImageType::Pointer mask = []
  {
    auto                     image = LabelImageType::New();
    LabelImageType::SizeType size = { { 181, 217, 181 } };
    image->SetRegions(LabelImageType::RegionType(size));
    image->Allocate(true);
    unsigned char * m = image->GetBufferPointer();
    std::uint32_t   state = 87584359u;
    for (int n = 0; n < 20000; ++n)
    {
      state = state * 1664525u + 1013904223u;
      m[(state >> 4) % (181u * 217u * 181u)] = 1;
    }
    for (long z = 80; z <= 110; ++z)
      for (long y = 85; y <= 115; ++y)
        for (long x = 95; x <= 125; ++x)
        {
          if ((x - 110) * (x - 110) + (y - 100) * (y - 100) + (z - 95) * (z - 95) <= 225)
          {
            m[x + 181 * (y + 217 * z)] = 1;
          }
        }
    return image;
  }();
  return mask;
}

void
Itk(benchmark::State & state)
{
  bench::UseThreads(state.range(0));
  using KernelType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  KernelType kernel;
  kernel.SetRadius(1);
  kernel.CreateStructuringElement();
  for (auto _ : state)
  {
    auto dilate = itk::BinaryDilateImageFilter<LabelImageType, LabelImageType, KernelType>::New();
    dilate->SetInput(Mask());
    dilate->SetKernel(kernel);
    dilate->SetForegroundValue(1);
    dilate->Update();
    benchmark::DoNotOptimize(dilate->GetOutput()->GetBufferPointer());
  }
}

void
Replacement(benchmark::State & state)
{
  const unsigned int threads = bench::UseThreads(state.range(0));
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ContrastEnhancementFilter::DilateMask(Mask(), 1, threads));
  }
}

void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

BENCHMARK(Itk)->Apply(ThreadCounts);
BENCHMARK(Replacement)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
