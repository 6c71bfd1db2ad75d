#!/bin/bash
# Runs kelvane on the tiny phantom with the parameter files of this folder and
# compares every output volume with the checksums in outputs.md5, which were
# made before any of the speed work: the outputs must not change by a single
# byte, for any thread count.
#
#   run_reference.sh kelvane kelvane-phantom work-dir          check
#   run_reference.sh -w kelvane kelvane-phantom work-dir       rewrite the lists
#
# The phantom itself is checked first against dataset.md5: when the phantom
# generator changed, the stored outputs no longer belong to it and the lists
# must be regenerated (regenerate.sh, with a build from before the change
# that altered the outputs, or with the current one when only the phantom
# changed).
set -euo pipefail

write=0
if [ "${1:-}" = -w ]; then
  write=1
  shift
fi
if [ $# -ne 3 ]; then
  echo "Usage: $0 [-w] kelvane kelvane-phantom work-dir" >&2
  exit 2
fi
kelvane=$1
phantom=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
dataset=$work/dataset
"$phantom" --preset tiny --quiet "$dataset" > "$work/phantom.log" 2>&1 ||
  { cat "$work/phantom.log" >&2; echo "kelvane-phantom failed" >&2; exit 1; }

# params.xml names the dataset's own paths, so it differs between directories.
dataset_sums() {
  (cd "$dataset" && find . -type f ! -name params.xml | sort | xargs md5sum)
}

if [ $write = 1 ]; then
  dataset_sums > "$here/dataset.md5"
elif ! dataset_sums | diff "$here/dataset.md5" - > "$work/dataset.diff"; then
  cat "$work/dataset.diff" >&2
  echo "The tiny phantom differs from the one the reference outputs were made with:" \
    "regenerate tests/reference/dataset.md5 and outputs.md5 with tests/reference/regenerate.sh" >&2
  exit 1
fi

# Each run: parameter file, thread count. The thread counts differ so that a
# result that depends on the split of the work shows up here.
runs="phantom:2 phantom:5 default:0"
[ $write = 1 ] && runs="phantom:2 default:0"

pids=()
for run in $runs; do
  params=${run%%:*}
  threads=${run##*:}
  dir=$work/$params-$threads
  mkdir -p "$dir"
  sed -e "s#@DATASET@#$dataset#g" -e "s#@OUTPUT@#$dir/out#" -e "s#@THREADS@#$threads#" \
    "$here/$params-params.xml.in" > "$dir/params.xml"
  (cd "$dir" && exec "$kelvane" params.xml > stdout.txt 2> stderr.txt) &
  pids+=($!)
done
failed=0
i=0
for run in $runs; do
  if ! wait "${pids[$i]}"; then
    echo "kelvane failed on $run:" >&2
    cat "$work/${run%%:*}-${run##*:}/stderr.txt" >&2
    failed=1
  fi
  i=$((i + 1))
done
[ $failed = 0 ] || exit 1

# The log holds timings and the parameter copy names the paths, so only the
# volumes are compared.
output_sums() {
  (cd "$1/out" && ls *.mha | sort | xargs md5sum)
}

if [ $write = 1 ]; then
  : > "$here/outputs.md5"
  for run in $runs; do
    params=${run%%:*}
    output_sums "$work/$params-${run##*:}" | sed "s/^/$params /" >> "$here/outputs.md5"
  done
  echo "Wrote $here/dataset.md5 and $here/outputs.md5"
  exit 0
fi

for run in $runs; do
  params=${run%%:*}
  dir=$work/$params-${run##*:}
  grep "^$params " "$here/outputs.md5" | cut -d' ' -f2- > "$dir/expected.md5"
  if ! output_sums "$dir" | diff "$dir/expected.md5" - > "$dir/outputs.diff"; then
    echo "Outputs of $run differ from the reference (< expected, > this build):" >&2
    cat "$dir/outputs.diff" >&2
    failed=1
  fi
done
[ $failed = 0 ] || exit 1
echo "All outputs match the reference"
