#!/bin/sh
# Runs bench_DTIBench with ITK's thread pool limited to 1 and 2 threads and
# then with all threads, each filter with ITK's default split into work units
# (so the pool balances the load), three repetitions each; prints the medians
# and the peak memory of the last run.
#   bench/run_dti_bench.sh [build-dir]    (configured with -DKELVANE_BUILD_BENCHMARKS=ON)
set -eu
build=${1:-build-bench}
bench="$build/bench/bench_DTIBench"
[ -x "$bench" ] || { echo "No $bench: configure with -DKELVANE_BUILD_BENCHMARKS=ON and build bench_DTIBench" >&2; exit 1; }
run() {
  "$bench" --benchmark_filter='/0/' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true | grep median
}
for threads in 1 2; do
  echo "== $threads thread(s)"
  ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=$threads run
done
echo "== all threads"
/usr/bin/time -f "peak resident memory: %M kB" "$bench" --benchmark_filter='/0/' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true | grep median
