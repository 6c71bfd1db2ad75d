#!/bin/bash
# The scaling curve of a whole run: bench/time_run.sh pinned to the first k
# cores with number-of-threads k, for each k, and one line per run with the
# wall time, the CPU use and the peak memory. Other work on the machine shows
# up as CPU use below what the cores could give; repeat and compare.
#
#   bench/scaling.sh [-b build-dir] [-p params] [cores ...] [-- element=value ...]
#
#   cores     the core counts (default: 1 2 4 8 and every core); the run on
#             every core uses number-of-threads 0, the run's own choice
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
options=()
while getopts "b:p:h" option; do
  case $option in
    b) options+=(-b "$OPTARG") ;;
    p) options+=(-p "$OPTARG") ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all=$(nproc)
counts=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  counts+=("$1")
  shift
done
[ "${1:-}" = -- ] && shift
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8 "$all")

printf '%6s %8s %8s %9s %8s\n' cores threads "wall s" "CPU use" "peak MB"
for k in "${counts[@]}"; do
  threads=$k
  [ "$k" -ge "$all" ] && threads=0
  dir=/tmp/kelvane-time-run/scaling-$k
  mkdir -p "$(dirname "$dir")"
  if ! summary=$(taskset -c "0-$((k - 1))" "$here/time_run.sh" "${options[@]}" -o "$dir" "$threads" "$@" 2> "$dir.err"); then
    printf '%6s %8s   failed: see %s\n' "$k" "$threads" "$dir.err"
    continue
  fi
  wall=$(awk '/^whole run \(wall\)/ { print $4 }' <<< "$summary")
  cpu=$(awk '/^CPU use/ { print $3 }' <<< "$summary")
  peak=$(awk '/^peak memory/ { print $3 }' <<< "$summary")
  printf '%6s %8s %8s %9s %8s\n' "$k" "$threads" "$wall" "$cpu" "$peak"
done
