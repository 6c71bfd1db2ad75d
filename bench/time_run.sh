#!/bin/bash
# Times a whole kelvane run on the standard phantom: every line the run prints
# is stamped with the wall time since the start, the stages are read off
# between their first messages, and the peak memory comes from /usr/bin/time -v.
#
#   bench/time_run.sh [-b build-dir] [-o run-dir] [-p params] threads [element=value ...]
#
#   threads          number-of-threads of the run (0: the run's choice from
#                    every core; the generators never use fewer than 2 workers)
#   element=value    further elements of params.xml to change, for instance
#                    deformation-iterations=5
#   -b build-dir     where kelvane and kelvane-phantom were built (default: build)
#   -o run-dir       parameters, stamped log, timing and outputs of this run
#                    (default: /tmp/kelvane-time-run/threads-<threads>)
#   -p params        start from this parameter file instead of the dataset's
#                    params.xml (for instance examples/example.xml); its input
#                    directory and seed are pointed at the dataset
#
# The dataset is $KELVANE_PHANTOM_DIR (default /tmp/kelvane-phantom-standard),
# generated with kelvane-phantom --preset standard when it has no params.xml.
# Pin the run with taskset, which the run's threads inherit:
#   taskset -c 3 bench/time_run.sh 1
#   taskset -c 3,4 bench/time_run.sh 2
#   bench/time_run.sh 0
set -euo pipefail

build=build
run_dir=
base_params=
while getopts "b:o:p:h" option; do
  case $option in
    b) build=$OPTARG ;;
    o) run_dir=$OPTARG ;;
    p) base_params=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "Usage: $0 [-b build-dir] [-o run-dir] [-p params] threads [element=value ...]" >&2
  exit 2
fi
threads=$1
shift

kelvane=$build/kelvane
[ -f "$kelvane" ] || kelvane=$build/kelvane/kelvane
phantom=$build/phantom/kelvane-phantom
[ -f "$kelvane" ] && [ -x "$kelvane" ] || { echo "No kelvane executable in $build: build the project first" >&2; exit 1; }

dataset=${KELVANE_PHANTOM_DIR:-/tmp/kelvane-phantom-standard}
if [ ! -f "$dataset/params.xml" ]; then
  [ -x "$phantom" ] || { echo "No dataset in $dataset and no $phantom to write one: build kelvane-phantom, or run kelvane-phantom --preset standard $dataset" >&2; exit 1; }
  echo "Writing the standard phantom to $dataset" >&2
  "$phantom" --preset standard "$dataset" >&2
fi

run_dir=${run_dir:-/tmp/kelvane-time-run/threads-$threads}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
output=$run_dir/output
rm -rf "$output"

# The dataset's parameters with this run's thread count, output directory and
# any further changes; an element missing from the file is an error, not a
# silently ignored change.
params=$run_dir/params.xml
cp "${base_params:-$dataset/params.xml}" "$params"
set_element() {
  grep -q "<$1>.*</$1>" "$params" || { echo "No element <$1> in $dataset/params.xml" >&2; exit 1; }
  local value=${2//&/\\&}
  sed -i "s|<$1>.*</$1>|<$1>${value//|/\\|}</$1>|" "$params"
}
set_element number-of-threads "$threads"
set_element output-directory "$output"
if [ -n "$base_params" ]; then
  set_element input-directory "$dataset"
  set_element deformation-seed "$dataset/seed.mha"
fi
for change in "$@"; do
  [[ $change == *=* ]] || { echo "Not element=value: $change" >&2; exit 2; }
  set_element "${change%%=*}" "${change#*=}"
done

# Each line as it arrives, prefixed with the seconds since the start
# (EPOCHREALTIME has six decimals; without the point it counts microseconds).
stamp() {
  local start=${1/[.,]/} line now
  while IFS= read -r line; do
    now=$((${EPOCHREALTIME/[.,]/} - start))
    printf '%5d.%03d %s\n' $((now / 1000000)) $((now % 1000000 / 1000)) "$line"
  done
}

log=$run_dir/stamped.log
timing=$run_dir/time.txt
echo "kelvane $params on $(nproc) usable cores, $(uptime | sed 's/.*load/load/')" >&2
start=$EPOCHREALTIME
set +e
/usr/bin/time -v -o "$timing" stdbuf -oL -eL "$kelvane" "$params" 2>&1 | stamp "$start" > "$log"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || { echo "kelvane failed ($status); the log is $log" >&2; tail -5 "$log" >&2; exit 1; }

# A stage runs from its first message to the first message of the next one;
# the messages within a stage show where its time goes.
awk -v timing="$timing" '
  BEGIN {
    n = split("Reading VTK mesh...|Mass effect simulation...|Modifying tensors in tumor seed region...|" \
              "Estimating infiltration...|Computing probabilities...|Generating multimodal MR images|" \
              "All simulation processes took", marks, "|")
    split("start-up|loading|mass effect|tensor stage|infiltration|probabilities and enhancement|" \
          "synthesis and writing|end", names, "|")
    at[0] = 0
  }
  {
    t = $1; last = t
    line = substr($0, index($0, $2))
    for (k = 1; k <= n; ++k) {
      if (!(k in at) && index(line, marks[k]) == 1) { at[k] = t }
    }
    # From the first loading message on, every message and its time to the next.
    if (1 in at) { ++steps; step_at[steps] = t; step_text[steps] = substr(line, 1, 60) }
  }
  END {
    printf "%-62s %9s\n", "message (from the loading on)", "seconds to the next"
    for (s = 1; s < steps; ++s) { printf "%-62s %9.2f\n", step_text[s], step_at[s + 1] - step_at[s] }
    printf "\n"
    at[n + 1] = last
    printf "%-30s %9s\n", "stage", "seconds"
    for (k = 0; k < n; ++k) {
      if (!(k in at)) { continue }
      for (j = k + 1; !(j in at); ++j) {}
      printf "%-30s %9.2f\n", names[k + 1], at[j] - at[k]
    }
    printf "%-30s %9.2f\n", "whole run (wall)", last
    while ((getline line < timing) > 0) {
      if (line ~ /Maximum resident set size/) { sub(/.*: /, "", line); printf "%-30s %9.0f MB\n", "peak memory", line / 1024 }
      if (line ~ /Elapsed \(wall clock\)/) { sub(/.*\): /, "", line); printf "%-30s %12s\n", "elapsed (time -v)", line }
      if (line ~ /Percent of CPU/) { sub(/.*: /, "", line); printf "%-30s %12s\n", "CPU use", line }
    }
  }' "$log"
echo "stamped log: $log; time -v: $timing" >&2
