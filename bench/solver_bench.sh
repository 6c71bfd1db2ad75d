#!/bin/bash
# Iterations and seconds of every conjugate-gradient solve of the main job on
# the standard phantom, on 1 and 2 threads, and the whole job with cg against
# the same job with jacobi-gmres (time and peak memory).
#
#   bench/solver_bench.sh [-b build-dir] [cores]
#
#   cores   the cores to pin the runs to, as taskset takes them (default 0,1);
#           the 1-thread run uses the first of them
#
# Uses bench/time_run.sh (same dataset rules: $KELVANE_PHANTOM_DIR, default
# /tmp/kelvane-phantom-standard); runs go to /tmp/kelvane-solver-bench.
set -euo pipefail

build=build
while getopts "b:h" option; do
  case $option in
    b) build=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cores=${1:-0,1}
first=${cores%%[,-]*}
here=$(cd "$(dirname "$0")" && pwd)
out=/tmp/kelvane-solver-bench

run() { # name cores threads element=value...
  local name=$1 pin=$2 threads=$3
  shift 3
  taskset -c "$pin" "$here/time_run.sh" -b "$build" -o "$out/$name" "$threads" "$@" > "$out/$name.summary"
}
mkdir -p "$out"
run cg-1 "$first" 1 deformation-solver=cg infiltration-solver=cg
run cg-2 "$cores" 2 deformation-solver=cg infiltration-solver=cg
run jacobi-gmres-2 "$cores" 2 deformation-solver=jacobi-gmres infiltration-solver=jacobi-gmres

# A solve ends with its log line; the stamp of the line before it (the load
# or the update that starts it) is within milliseconds of its start, except
# for the step that takes the early snapshot, whose time includes it.
for name in cg-1 cg-2; do
  echo "== $name: per solve (iterations, relative residual, seconds)"
  awk '
    / (Elastic|Diffusion) cg: / {
      kind = $2; seconds = $1 - previous
      printf "   %-9s %5d iterations, residual %s %7.3f s\n", kind, $4, $8, seconds
      n[kind]++; it[kind] += $4; s[kind] += seconds; if (seconds > m[kind]) m[kind] = seconds
    }
    { previous = $1 }
    END { for (k in n) printf "   %-9s %2d solves, %5.0f iterations on average, %6.3f s on average, %6.3f s at most\n", k, n[k], it[k] / n[k], s[k] / n[k], m[k] }
  ' "$out/$name/stamped.log"
done
for name in cg-1 cg-2 jacobi-gmres-2; do
  printf "%-15s %s, peak %s kB\n" "$name" \
    "$(grep 'Elapsed (wall clock)' "$out/$name/time.txt" | sed 's/.*: //')" \
    "$(grep 'Maximum resident' "$out/$name/time.txt" | sed 's/.*: //')"
done
