#!/bin/bash
# Measures the cohort runner: how close a cohort of small-phantom cases comes
# to keeping the cores busy, and what the machinery costs per case.
#
#   bench/cohort_throughput.sh [-b build-dir] [-o work-dir] [-n cases] [-c cores] [-t threads-per-job]
#
#   -b build-dir   where kelvane and kelvane-cohort were built (default: build)
#   -o work-dir    cohorts and timings (default: /tmp/kelvane-cohort-bench)
#   -n cases       cases of the cohort (default: 30)
#   -c cores       cores to fill (default: 15)
#   -t threads     threads per case (default: 3), so cores/threads jobs
#
# Steps: one case alone on T threads (t1, through run-case); the whole cohort
# with cores/T jobs (total); ideal = cases x t1 / (cores/T) and the
# efficiency ideal / total. The overhead is measured apart, with a stand-in
# simulator that returns at once: the pool's wall time per case on one job.
# The slots' busy share and the mean case time within the cohort tell the
# pool's own losses from the slowdown of cases that share the machine.
set -euo pipefail

build=build
work=/tmp/kelvane-cohort-bench
cases=30
cores=15
threads=3
while getopts "b:o:n:c:t:h" option; do
  case $option in
    b) build=$OPTARG ;;
    o) work=$OPTARG ;;
    n) cases=$OPTARG ;;
    c) cores=$OPTARG ;;
    t) threads=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
cohort_tool=$build/tools/cohort/kelvane-cohort
jobs=$((cores / threads))
[ "$jobs" -ge 1 ] || { echo "fewer cores than threads per job" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"

now() { date +%s.%N; }

cat > "$work/design.json" <<JSON
{
  "datasets": [ { "phantom": "small", "seeds": [1, 1] } ],
  "cases": $cases,
  "master-seed": 1,
  "tumour": { "min-ventricle-distance": 4, "min-surface-distance": 10, "radius": { "uniform": [7, 11] } },
  "parameters": { "deformation-initial-pressure": { "uniform": [1.5, 3] } }
}
JSON
"$cohort_tool" "$work/design.json" -o "$work/cohort" --threads "$cores" >/dev/null
cp -r "$work/cohort" "$work/single"
rm -rf "$work/single/cases/"*/run*

# One case alone.
start=$(now)
"$cohort_tool" run-case "$work/single" 1 --threads-per-job "$threads" >/dev/null
t1=$(echo "$(now) - $start" | bc -l)

# The cohort.
start=$(now)
"$cohort_tool" run "$work/cohort" --jobs "$jobs" --threads-per-job "$threads" >"$work/run.txt"
total=$(echo "$(now) - $start" | bc -l)
grep -q ", 0 failed" <(tail -1 "$work/run.txt") || { echo "some cases failed:" >&2; tail -3 "$work/run.txt" >&2; exit 1; }

# The machinery alone: a stand-in simulator that only says it is done.
printf '#!/bin/sh\necho "All simulation processes took 0 hours, 0 minutes, 0 seconds"\n' >"$work/instant"
chmod +x "$work/instant"
cp -r "$work/single" "$work/overhead"
rm -rf "$work/overhead/cases/"*/run*
start=$(now)
"$cohort_tool" run "$work/overhead" --jobs 1 --kelvane "$work/instant" >/dev/null
overhead=$(echo "($(now) - $start) / $cases" | bc -l)

# How busy the pool kept its slots, and how much slower a case ran beside
# the others (memory bandwidth, other load) than alone.
busy=$(cat "$work/cohort/cases/"*/history.log | awk '/complete in/ { s += $(NF - 1) } END { print s }')
ideal=$(echo "$cases * $t1 / $jobs" | bc -l)
printf 'cases %d, cores %d, threads per job %d, jobs %d\n' "$cases" "$cores" "$threads" "$jobs"
printf 'one case alone      %8.2f s\n' "$t1"
printf 'cohort              %8.2f s\n' "$total"
printf 'ideal               %8.2f s (cases x one case / jobs)\n' "$ideal"
printf 'efficiency          %8.1f %%\n' "$(echo "100 * $ideal / $total" | bc -l)"
printf 'slots busy          %8.1f %% (sum of case times / (jobs x cohort))\n' "$(echo "100 * $busy / ($jobs * $total)" | bc -l)"
printf 'mean case in cohort %8.2f s\n' "$(echo "$busy / $cases" | bc -l)"
printf 'overhead per case   %8.3f s\n' "$overhead"
