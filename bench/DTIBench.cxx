// Throughput of the voxel-wise tensor and field filters on the standard
// 181x217x181 grid (1 mm), with a smooth radial push of about 5 mm around the
// middle of the volume. Each filter is timed on 1 thread, 2 threads and all of
// ITK's threads; the counter "voxels/s" is the figure to compare.
//
//   bench_DTIBench --benchmark_counters_tabular=true

#include "common/ImageTypes.h"
#include "dti/DTImageDestructiveWarpFilter.h"
#include "dti/DTImageScalarSource.h"
#include "dti/DTImageWarpFilter.h"
#include "dti/DiffusionTensor.h"
#include "warp/InverseDeformationFilter.h"

#include <benchmark/benchmark.h>
#include <itkMultiThreaderBase.h>

#include <cmath>

namespace
{

using vexa::DiffusionTensor;
using vexa::DisplacementFieldType;
using vexa::TensorImageType;

constexpr unsigned int kSize[3] = { 181, 217, 181 };
constexpr double       kCentre[3] = { 90.0, 108.0, 90.0 };
constexpr double       kSigma = 20.0;

template<typename TImage>
typename TImage::Pointer
StandardGrid()
{
  auto                      image = TImage::New();
  typename TImage::SizeType size = { { kSize[0], kSize[1], kSize[2] } };
  image->SetRegions(typename TImage::RegionType(size));
  image->Allocate();
  return image;
}

template<typename TBody>
void
ForEachSlice(TBody body)
{
  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0, kSize[2], [&](itk::SizeValueType z) { body(static_cast<unsigned int>(z)); }, nullptr);
}

// Displacement of tissue: p(x) = A·(x − c)·exp(−|x − c|²/(2σ²)), largest
// (5 mm) at |x − c| = σ. The deformation field pulls back, u ≈ −p; its inverse
// is v ≈ p.
DisplacementFieldType::Pointer
RadialPush(double sign)
{
  auto         field = StandardGrid<DisplacementFieldType>();
  const double amplitude = 5.0 / (kSigma * std::exp(-0.5));
  auto *       buffer = field->GetBufferPointer();
  ForEachSlice(
    [&](unsigned int z)
    {
      for (unsigned int y = 0; y < kSize[1]; ++y)
      {
        for (unsigned int x = 0; x < kSize[0]; ++x)
        {
          const double d[3] = { x - kCentre[0], y - kCentre[1], z - kCentre[2] };
          const double g = amplitude * std::exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / (2.0 * kSigma * kSigma));
          auto &       v = buffer[(static_cast<std::size_t>(z) * kSize[1] + y) * kSize[0] + x];
          for (unsigned int m = 0; m < 3; ++m)
          {
            v[m] = static_cast<float>(sign * g * d[m]);
          }
        }
      }
    });
  return field;
}

// White-matter-like tensors diag(1.7, 0.4, 0.3)·1e-3 turned about z by an
// angle that changes across the volume.
TensorImageType::Pointer
SyntheticTensors()
{
  auto   tensors = StandardGrid<TensorImageType>();
  auto * buffer = tensors->GetBufferPointer();
  ForEachSlice(
    [&](unsigned int z)
    {
      for (unsigned int y = 0; y < kSize[1]; ++y)
      {
        for (unsigned int x = 0; x < kSize[0]; ++x)
        {
          const double    angle = 0.02 * x + 0.01 * y + 0.005 * z;
          const double    c = std::cos(angle);
          const double    s = std::sin(angle);
          const double    l1 = 1.7e-3, l2 = 0.4e-3, l3 = 0.3e-3;
          DiffusionTensor t;
          t.SetElement(0, static_cast<float>(c * c * l1 + s * s * l2));
          t.SetElement(1, static_cast<float>(c * s * (l1 - l2)));
          t.SetElement(2, 0.0f);
          t.SetElement(3, static_cast<float>(s * s * l1 + c * c * l2));
          t.SetElement(4, 0.0f);
          t.SetElement(5, static_cast<float>(l3));
          buffer[(static_cast<std::size_t>(z) * kSize[1] + y) * kSize[0] + x] = t;
        }
      }
    });
  return tensors;
}

struct Data
{
  TensorImageType::Pointer       tensors = SyntheticTensors();
  DisplacementFieldType::Pointer deformation = RadialPush(-1.0);
  DisplacementFieldType::Pointer inverse = RadialPush(1.0);
};

Data &
Shared()
{
  static Data data;
  return data;
}

// 0 stands for all threads, with ITK's default split (several work units per
// thread, so that the pool balances the load).
void
SetThreads(itk::ProcessObject * filter, int threads)
{
  if (threads > 0)
  {
    filter->SetNumberOfWorkUnits(threads);
  }
}

void
Report(benchmark::State & state)
{
  const double voxels = double(kSize[0]) * kSize[1] * kSize[2];
  state.counters["voxels/s"] = benchmark::Counter(voxels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] =
    state.range(0) > 0 ? double(state.range(0)) : double(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

void
BM_InverseDeformationFilter(benchmark::State & state)
{
  Data & data = Shared();
  for (auto _ : state)
  {
    auto filter = vexa::InverseDeformationFilter::New();
    filter->SetInput(data.deformation);
    SetThreads(filter, static_cast<int>(state.range(0)));
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
  Report(state);
}

// Both tensor warps take the same inputs: the tensors, u and v.
template<typename TFilter>
void
BM_TensorWarp(benchmark::State & state)
{
  Data & data = Shared();
  for (auto _ : state)
  {
    auto filter = TFilter::New();
    filter->SetInput(data.tensors);
    filter->SetDeformationField(data.deformation);
    filter->SetInverseDeformationField(data.inverse);
    SetThreads(filter, static_cast<int>(state.range(0)));
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
  Report(state);
}

void
BM_DTImageScalarSource(benchmark::State & state)
{
  Data & data = Shared();
  for (auto _ : state)
  {
    auto source = vexa::DTImageScalarSource::New();
    source->SetNumberOfWorkUnits(static_cast<unsigned int>(state.range(0)));
    source->SetInput(data.tensors);
    benchmark::DoNotOptimize(source->GetFAImage()->GetBufferPointer());
  }
  Report(state);
}

void
ThreadCounts(benchmark::internal::Benchmark * b)
{
  b->Arg(1)->Arg(2)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_InverseDeformationFilter)->Apply(ThreadCounts);
BENCHMARK_TEMPLATE(BM_TensorWarp, vexa::DTImageWarpFilter)->Name("BM_DTImageWarpFilter")->Apply(ThreadCounts);
BENCHMARK_TEMPLATE(BM_TensorWarp, vexa::DTImageDestructiveWarpFilter)
  ->Name("BM_DTImageDestructiveWarpFilter")
  ->Apply(ThreadCounts);
BENCHMARK(BM_DTImageScalarSource)->Apply(ThreadCounts);

} // namespace

BENCHMARK_MAIN();
