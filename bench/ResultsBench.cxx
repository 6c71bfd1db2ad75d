// The report and the exports of a finished run, which every run pays for its
// report and every user for an export. Give a run directory (for instance the
// main job's runs/phantom-standard) in KELVANE_RUN_DIR; the benchmarks write
// the report into it and the exports below /tmp. Run by hand:
//   KELVANE_RUN_DIR=runs/phantom-standard bench_ResultsBench
#include "report/RunReport.h"
#include "tools/export/RunExport.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

const char *
RunDirectory(benchmark::State & state)
{
  const char * run = std::getenv("KELVANE_RUN_DIR");
  if (run == nullptr || !std::filesystem::is_directory(run))
  {
    state.SkipWithError("set KELVANE_RUN_DIR to the directory of a finished run");
    return nullptr;
  }
  return run;
}

void
Report(benchmark::State & state)
{
  const char * run = RunDirectory(state);
  for (auto _ : state)
  {
    if (run != nullptr)
    {
      vexa::WriteRunReport(run);
    }
  }
}
BENCHMARK(Report)->Unit(benchmark::kMillisecond)->UseRealTime();

void
Export(benchmark::State & state, const char * layout)
{
  const char * run = RunDirectory(state);
  for (auto _ : state)
  {
    if (run != nullptr)
    {
      vexa::ExportRequest request;
      request.runDirectory = run;
      request.layout = layout;
      request.target = "/tmp/kelvane-results-bench";
      request.datasetId = 999;
      request.datasetName = "Bench";
      vexa::ExportRun(request);
    }
  }
  std::filesystem::remove_all("/tmp/kelvane-results-bench");
}
BENCHMARK_CAPTURE(Export, nifti, "nifti")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Export, brats, "brats")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Export, nnunet, "nnunet")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
