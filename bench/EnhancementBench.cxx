// Contrast enhancement and the diseased-tissue stage on the standard phantom
// grid (181 x 217 x 181, 1 mm): a brain ellipsoid with a spherical tumour of
// radius 15 mm and a few straight vessels. Run by hand:
//   bench_EnhancementBench --benchmark_filter=Enhancement
#include "common/ImageTypes.h"
#include "common/RandomGenerator.h"
#include "imaging/ContrastEnhancementFilter.h"
#include "imaging/MRImageSynthesis.h"
#include "imaging/TissueProbabilities.h"

#include <benchmark/benchmark.h>
#include <itkMultiThreaderBase.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

namespace
{

using vexa::FloatImageListType;
using vexa::FloatImageType;

// With ITK's default origin 0 and spacing 1, a voxel index is also a position in mm. The grid has
// 181 * 217 * 181 = 7109137 voxels, which fits easily in the unsigned arithmetic of the rate
// counters below.
constexpr unsigned int Nx = 181, Ny = 217, Nz = 181;

// Allocate(true) zero-fills the buffer. SharedDataset() relies on this, because it writes the five
// tissue maps only inside the brain and leaves the rest of each map untouched.
template<typename TImage>
typename TImage::Pointer
NewImage()
{
  auto                            image = TImage::New();
  typename TImage::RegionType     region;
  const typename TImage::SizeType size = { { Nx, Ny, Nz } };
  region.SetSize(size);
  image->SetRegions(region);
  image->Allocate(true);
  return image;
}

// Normalised radius in an ellipsoid with half axes 70, 85 and 65 around (90, 108, 90): 0 at the
// centre, 1 on the surface. Voxel (160, 108, 90), for example, gives 70 / 70 = 1. Subtracting a
// double converts the unsigned index first, so indices below the centre give negative offsets and
// do not wrap.
double
BrainRadius(unsigned int x, unsigned int y, unsigned int z)
{
  const double dx = (x - 90.0) / 70.0, dy = (y - 108.0) / 85.0, dz = (z - 90.0) / 65.0;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Distance in mm from the tumour centre (110, 100, 95). The seed, both infiltration maps and the
// mass effect are all derived from it, so they stay concentric.
double
TumorDistance(unsigned int x, unsigned int y, unsigned int z)
{
  const double dx = x - 110.0, dy = y - 100.0, dz = z - 95.0;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool
InVessel(unsigned int x, unsigned int y, unsigned int z)
{
  // Three tubes of radius 2 along the axes, away from the tumour.
  const auto near = [](double a, double b) { return a * a + b * b <= 4.0; };
  // In order, the tubes run parallel to x, y and z. Each crosses the whole grid; the caller's r <
  // 1 test cuts them off at the brain surface.
  return near(y - 60.0, z - 70.0) || near(x - 60.0, z - 120.0) || near(x - 130.0, y - 150.0);
}

// Inputs shared by the benchmarks. Whatever a stage overwrites has to be copied out first, as
// StageInputs() does with the early infiltration, or later rows would start from changed data.
struct Dataset
{
  FloatImageListType                   maps;
  vexa::LabelImageType::Pointer        seed;
  vexa::DisplacementFieldType::Pointer massEffect, bodyForce;
  FloatImageType::Pointer              infiltration, early;
  vexa::MRTextureSet                   textures;
};

// The first call builds the data set and later calls return the same one. It is held by a plain
// pointer that is not deleted, so its ITK images are not torn down during static destruction at
// exit.
const Dataset &
SharedDataset()
{
  static Dataset * dataset = []
  {
    auto * d = new Dataset;
    for (int k = 0; k < 5; ++k)
    {
      d->maps.Append(NewImage<FloatImageType>());
    }
    d->seed = NewImage<vexa::LabelImageType>();
    d->infiltration = NewImage<FloatImageType>();
    d->early = NewImage<FloatImageType>();
    // Linear buffer offset, with x running fastest as in ITK's pixel order. It advances in the x
    // loop header, so voxels outside the brain are counted too and the offset stays in step with
    // (x, y, z).
    std::size_t o = 0;
    for (unsigned int z = 0; z < Nz; ++z)
      for (unsigned int y = 0; y < Ny; ++y)
        for (unsigned int x = 0; x < Nx; ++x, ++o)
        {
          const double r = BrainRadius(x, y, z);
          if (r < 1.0)
          {
            // The five maps add up to 1 in each brain voxel: the first four share what the vessel
            // leaves over, in parts white, 0.95 - white, 0.04 and 0.01. At r = 0.5 away from a
            // vessel they are 0.693, 0.2475, 0.0396, 0.0099 and 0.01. A change to one weight needs
            // a matching change in another.
            const float white = r < 0.6 ? 0.7f : 0.3f;
            const float vessel = InVessel(x, y, z) ? 0.8f : 0.01f;
            const float rest = 1.0f - vessel;
            d->maps[0]->GetBufferPointer()[o] = white * rest;
            d->maps[1]->GetBufferPointer()[o] = (0.95f - white) * rest;
            d->maps[2]->GetBufferPointer()[o] = 0.04f * rest;
            d->maps[3]->GetBufferPointer()[o] = 0.01f * rest;
            d->maps[4]->GetBufferPointer()[o] = vessel;
          }
          const double t = TumorDistance(x, y, z);
          // The comparison is stored as 1 or 0, which gives a seed ball of radius 5 mm.
          d->seed->GetBufferPointer()[o] = t < 5.0;
          // Full infiltration up to 15 mm, then a fall by a factor e every 4 mm: t = 19 gives
          // exp(-1), about 0.37. The early map has the same shape with 8 mm and 2 mm. The two
          // expressions join at 1, so there is no jump at the rim.
          d->infiltration->GetBufferPointer()[o] = static_cast<float>(t < 15.0 ? 1.0 : std::exp(-(t - 15.0) / 4.0));
          d->early->GetBufferPointer()[o] = static_cast<float>(t < 8.0 ? 1.0 : std::exp(-(t - 8.0) / 2.0));
        }
    // A smooth radial push of up to 3 mm around the tumour.
    d->massEffect = NewImage<vexa::DisplacementFieldType>();
    d->bodyForce = NewImage<vexa::DisplacementFieldType>();
    o = 0;
    for (unsigned int z = 0; z < Nz; ++z)
      for (unsigned int y = 0; y < Ny; ++y)
        for (unsigned int x = 0; x < Nx; ++x, ++o)
        {
          // The small offset keeps the division by t in the next line finite at voxel (110, 100,
          // 95), where the distance is 0.
          const double                           t = TumorDistance(x, y, z) + 1e-6;
          // Dividing by t turns the offset from the centre into a unit vector, so the displacement
          // has length 3 * exp(-t / 20): close to 3 mm near the centre and about 1.1 mm at t = 20.
          // The minus signs below make it point towards the centre.
          const double                           s = 3.0 * std::exp(-t / 20.0) / t;
          vexa::DisplacementFieldType::PixelType v;
          v[0] = static_cast<float>(-(x - 110.0) * s);
          v[1] = static_cast<float>(-(y - 100.0) * s);
          v[2] = static_cast<float>(-(z - 95.0) * s);
          d->massEffect->GetBufferPointer()[o] = v;
          d->bodyForce->GetBufferPointer()[o] = v * 0.3f;
        }
    auto texture = [](float base)
    {
      auto    image = NewImage<FloatImageType>();
      float * b = image->GetBufferPointer();
      for (std::size_t i = 0; i < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
      {
        // The remainder lies in 0..96, so the values run from base to base + 9.6. The pattern
        // depends on the voxel offset alone and draws nothing from RandomGenerator.
        b[i] = base + static_cast<float>((i * 2654435761u) % 97) * 0.1f;
      }
      return image;
    };
    for (int k = 0; k < 5; ++k)
    {
      d->textures.T1.Append(texture(100.0f + 20.0f * static_cast<float>(k)));
      d->textures.T2.Append(texture(80.0f + 30.0f * static_cast<float>(k)));
      d->textures.FLAIR.Append(texture(90.0f + 10.0f * static_cast<float>(k)));
      d->textures.Gad.Append(texture(100.0f + 20.0f * static_cast<float>(k)));
    }
    // Gad thus holds six textures, one more than T1, T2 and FLAIR, and the brighter extra one has
    // to stay last.
    d->textures.Gad.Append(texture(300.0f));
    d->textures.T1Background = texture(40.0f);
    d->textures.T2Background = texture(60.0f);
    return d;
  }();
  return *dataset;
}

// Collects the inputs of one stage run. The smart pointers refer to the shared images; only the
// early infiltration is a fresh image, so this call costs a copy of 7109137 floats and the
// benchmarks make it while timing is paused.
vexa::TissueProbabilityInputs
StageInputs(unsigned int threads, const std::string & prefix)
{
  const Dataset &               d = SharedDataset();
  vexa::TissueProbabilityInputs in;
  in.AnatomicalMaps = d.maps;
  in.Seed = d.seed;
  in.MassEffectField = d.massEffect;
  in.BodyForceField = d.bodyForce;
  in.Infiltration = d.infiltration;
  // The stage overwrites the early infiltration; each run gets its own copy.
  in.EarlyInfiltration = NewImage<FloatImageType>();
  std::copy(d.early->GetBufferPointer(),
            d.early->GetBufferPointer() + d.early->GetLargestPossibleRegion().GetNumberOfPixels(),
            in.EarlyInfiltration->GetBufferPointer());
  in.OutputPrefix = prefix;
  in.Enhancement = vexa::EnhancementMode::Ring;
  in.NumberOfThreads = threads;
  in.Textures = d.textures;
  return in;
}

// Turns the row's argument into a real count: 0 becomes ITK's global default, other values pass
// through. The "threads" counter therefore shows the number used and not 0.
unsigned int
ThreadsOf(const benchmark::State & state)
{
  return state.range(0) == 0 ? itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
                             : static_cast<unsigned int>(state.range(0));
}

// The probability classes as the enhancement filter receives them, computed once.
const FloatImageListType &
SharedClasses()
{
  static FloatImageListType * classes = []
  {
    vexa::TissueProbabilityInputs in = StageInputs(0, "/tmp/unused");
    return new FloatImageListType(vexa::ComputeDiseasedClasses(in));
  }();
  return *classes;
}

// Splits the diseased classes the way the filter takes them: classes 0 to 5 as input probabilities
// and class 6 as the vessel probability. SharedClasses() is called before the loop, so computing
// the classes is not timed.
void
BM_ContrastEnhancement(benchmark::State & state)
{
  const FloatImageListType & classes = SharedClasses();
  FloatImageListType         inputs;
  for (unsigned int i = 0; i < 6; ++i)
  {
    inputs.Append(classes[i]);
  }
  for (auto _ : state)
  {
    // Seeding inside the loop makes each iteration start from the same random state, so all rows
    // do the same work.
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
    auto filter = vexa::ContrastEnhancementFilter::New();
    filter->SetNumberOfThreads(static_cast<int>(ThreadsOf(state)));
    filter->SetEnhancementMode(vexa::EnhancementMode::Ring);
    filter->SetInputProbabilities(inputs);
    filter->SetVesselProbability(classes[6]);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutputProbabilities());
  }
  state.counters["threads"] = ThreadsOf(state);
  // The factor 100 is fixed here and not read from the filter, so it has to follow any change in
  // the filter's step count. One iteration counts as 710.9 million voxel steps; at 5 s per
  // iteration the counter shows about 142.
  state.counters["Mvoxel_steps/s"] =
    benchmark::Counter(100.0 * Nx * Ny * Nz / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void
BM_DiseasedClasses(benchmark::State & state)
{
  for (auto _ : state)
  {
    state.PauseTiming();
    vexa::TissueProbabilityInputs in = StageInputs(ThreadsOf(state), "/tmp/unused");
    state.ResumeTiming();
    benchmark::DoNotOptimize(vexa::ComputeDiseasedClasses(in));
  }
  state.counters["threads"] = ThreadsOf(state);
}

// The classes also stand in for the enhanced maps, so synthesis is timed without a run of the
// contrast filter.
void
BM_SynthesizeMRImages(benchmark::State & state)
{
  const FloatImageListType & classes = SharedClasses();
  const Dataset &            d = SharedDataset();
  FloatImageListType         enhanced = classes;
  for (auto _ : state)
  {
    vexa::RandomGenerator::GetInstance()->Seed(1);
    benchmark::DoNotOptimize(vexa::SynthesizeMRImages(classes, enhanced, d.textures, d.maps, {}, ThreadsOf(state)));
  }
  state.counters["threads"] = ThreadsOf(state);
}

// The image is filled once, before the loop. With the single iteration set by THREAD_ARGS, the
// timed call works on a constant image of ones.
void
BM_InsertInhomogeneity(benchmark::State & state)
{
  auto image = NewImage<FloatImageType>();
  image->FillBuffer(1.0f);
  for (auto _ : state)
  {
    vexa::RandomGenerator::GetInstance()->Seed(1);
    vexa::InsertInhomogeneity(image, 4, ThreadsOf(state));
  }
  state.counters["threads"] = ThreadsOf(state);
  state.counters["Mvoxel/s"] = benchmark::Counter(Nx * Ny * Nz / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The steps of the whole stage, files included (written below $TMPDIR or /tmp).
void
BM_TissueProbabilityStage(benchmark::State & state)
{
  const char *      tmp = std::getenv("TMPDIR");
  // A std::string must not be built from a null pointer, which is what getenv returns when TMPDIR
  // is unset.
  const std::string directory = std::string(tmp ? tmp : "/tmp");
  for (auto _ : state)
  {
    state.PauseTiming();
    vexa::TissueProbabilityInputs in = StageInputs(ThreadsOf(state), directory + "/kelvane_bench");
    vexa::RandomGenerator::GetInstance()->Seed(87584359);
    state.ResumeTiming();
    // Each iteration starts with an empty result, which is then handed to the four steps in turn.
    // The input check runs before them and is part of the measured time.
    vexa::TissueProbabilityResult result;
    vexa::CheckTissueProbabilityInputs(in);
    vexa::ComputeTissueClassesStep(in, result);
    vexa::ComputeEnhancementStep(in, result);
    vexa::SynthesizeImagesStep(in, result);
    vexa::ComputeTruthStep(in, result);
    benchmark::DoNotOptimize(result);
  }
  state.counters["threads"] = ThreadsOf(state);
}

// 1 is run by the filter on its minimum of 2 threads; 0 means all.
#define THREAD_ARGS Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)

// UseRealTime matters in these rows: by default the library reports the CPU time of the main
// thread, which leaves out the work done on other threads.
BENCHMARK(BM_ContrastEnhancement)->THREAD_ARGS;
BENCHMARK(BM_DiseasedClasses)->THREAD_ARGS;
BENCHMARK(BM_SynthesizeMRImages)->THREAD_ARGS;
BENCHMARK(BM_InsertInhomogeneity)->THREAD_ARGS;
BENCHMARK(BM_TissueProbabilityStage)->THREAD_ARGS;

} // namespace

BENCHMARK_MAIN();
