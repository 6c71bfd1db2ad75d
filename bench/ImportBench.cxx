// Time to import the Colin27 template (Debian's mricron-data), files
// included, and of its costly steps, the segmentation (N4 and EM), the
// alignment of the JHU atlas and the tensor synthesis, for 1, 2 and all
// threads. Run by hand:
//   bench_ImportBench
// and for the two-core figure under taskset -c 0,1; peak memory with
// /usr/bin/time -v.

#include "tools/import/AtlasAligner.h"
#include "tools/import/DatasetImporter.h"
#include "tools/import/ImportImages.h"
#include "tools/import/TensorSynthesizer.h"
#include "tools/import/TissueSegmenter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

// Absolute paths, so both volumes have to be installed at exactly these places; every benchmark
// below calls Missing() before it reads either of them.
const std::string kT1 = "/usr/share/mricron/templates/ch2bet.nii.gz";
const std::string kAtlas = "/usr/share/mricron/templates/JHU-WhiteMatter-labels-1mm.nii.gz";

// Returns true once it has marked the run as skipped, and the caller must then return before its
// timing loop. Both files are required even by Segment, which reads only the T1 volume.
bool
Missing(benchmark::State & state)
{
  if (!std::filesystem::exists(kT1) || !std::filesystem::exists(kAtlas))
  {
    state.SkipWithError("mricron-data is not installed");
    return true;
  }
  return false;
}

void
Import(benchmark::State & state)
{
  if (Missing(state))
  {
    return;
  }
  // mkdtemp overwrites the six X's in place, so the string has to be writable and end in them;
  // afterwards it holds the name of the directory created.
  std::string directory = (std::filesystem::temp_directory_path() / "kelvane-import-bench-XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr)
  {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  for (auto _ : state)
  {
    vexa::ImportInputs inputs;
    inputs.t1 = kT1;
    inputs.skullStripped = true;
    inputs.tractAtlas = kAtlas;
    inputs.tractDirections = "jhu";
    vexa::DatasetImporter importer;
    importer.SetInputs(inputs);
    importer.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
    importer.Import(directory + "/colin27");
  }
  // Outside the loop, so that deleting the output is not timed.
  std::filesystem::remove_all(directory);
}

struct Brain
{
  vexa::FloatImageType::Pointer t1;
  vexa::LabelImageType::Pointer mask;
};

const Brain &
LoadBrain()
{
  // Built by the first caller and kept until exit, so later benchmarks share one copy. The
  // initialiser reads kT1, hence Missing() has to come first.
  static const Brain brain = []
  {
    Brain b;
    b.t1 = vexa::ReadScalarVolume(kT1);
    b.mask = vexa::LabelImageType::New();
    b.mask->CopyInformation(b.t1);
    b.mask->SetRegions(b.t1->GetLargestPossibleRegion());
    // The memory is left uninitialised here; the loop below writes every voxel, 1 where the T1 is
    // positive and 0 elsewhere.
    b.mask->Allocate();
    const std::size_t n = b.t1->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t i = 0; i < n; ++i)
    {
      b.mask->GetBufferPointer()[i] = b.t1->GetBufferPointer()[i] > 0.0f;
    }
    return b;
  }();
  return brain;
}

// The brain's tissue maps, on every core, for the steps that follow them.
const vexa::TissueSegmenter &
SegmentedBrain()
{
  // Segmented once, on first use. Callers fetch it before their loops, which keeps this cost out
  // of the alignment and tensor times.
  static const vexa::TissueSegmenter segmenter = []
  {
    vexa::TissueSegmenter s;
    s.SetNumberOfThreads(std::thread::hardware_concurrency());
    s.Segment(LoadBrain().t1, LoadBrain().mask);
    return s;
  }();
  return segmenter;
}

void
Segment(benchmark::State & state)
{
  if (Missing(state))
  {
    return;
  }
  const Brain & b = LoadBrain();
  for (auto _ : state)
  {
    vexa::TissueSegmenter segmenter;
    segmenter.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
    segmenter.Segment(b.t1, b.mask);
    benchmark::DoNotOptimize(segmenter.GetMean(vexa::TissueSegmenter::White));
  }
  // The rate counts the whole grid, voxels outside the mask included: 7 million voxels segmented
  // in 10 s would give 700,000 per second.
  state.counters["voxels/s"] =
    benchmark::Counter(static_cast<double>(b.t1->GetLargestPossibleRegion().GetNumberOfPixels()),
                       benchmark::Counter::kIsIterationInvariantRate);
}

void
Tensors(benchmark::State & state)
{
  if (Missing(state))
  {
    return;
  }
  const Brain &                 b = LoadBrain();
  const vexa::TissueSegmenter & segmenter = SegmentedBrain();
  vexa::FloatImageType::Pointer zero = vexa::FloatImageType::New();
  zero->CopyInformation(b.t1);
  zero->SetRegions(b.t1->GetLargestPossibleRegion());
  zero->Allocate(true);
  // Raw pointers: the static segmenter and the local zero image keep the maps alive through the
  // loop. The last two slots share that one empty map.
  const vexa::FloatImageType * maps[5] = { segmenter.GetProbability(vexa::TissueSegmenter::White),
                                           segmenter.GetProbability(vexa::TissueSegmenter::Gray),
                                           segmenter.GetProbability(vexa::TissueSegmenter::Csf),
                                           zero,
                                           zero };
  for (auto _ : state)
  {
    vexa::TensorSynthesizer synthesizer;
    synthesizer.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
    benchmark::DoNotOptimize(synthesizer.Synthesize(maps).GetPointer());
  }
}

void
AlignAtlas(benchmark::State & state)
{
  if (Missing(state))
  {
    return;
  }
  const Brain &                       b = LoadBrain();
  const vexa::TissueSegmenter &       segmenter = SegmentedBrain();
  // Brought onto the T1 grid ahead of the loop, so only the alignment is timed.
  const vexa::FloatImageType::Pointer atlas = vexa::OntoGrid(vexa::ReadScalarVolume(kAtlas), b.t1, true);
  for (auto _ : state)
  {
    vexa::AtlasAligner aligner;
    aligner.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
    benchmark::DoNotOptimize(aligner.Align(atlas, segmenter.GetProbability(vexa::TissueSegmenter::White)).GetPointer());
  }
}

// hardware_concurrency() may return 0 when the count is unknown; the maximum turns that into 1.
// Must stay above the registrations, which read it during static initialisation in order of
// definition.
const int kAll = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

} // namespace

// Wall-clock time is reported because the main thread's CPU time would miss work done on other
// threads. On a two-core machine kAll is 2, so that case runs twice.
BENCHMARK(Import)->Arg(1)->Arg(2)->Arg(kAll)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(Segment)->Arg(1)->Arg(2)->Arg(kAll)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(AlignAtlas)->Arg(1)->Arg(2)->Arg(kAll)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(Tensors)->Arg(1)->Arg(2)->Arg(kAll)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
