#!/bin/bash
# The glioma appearance and region-truth figures of the main job: writes the
# standard phantom, runs kelvane on it with the phantom's own params.xml and
# prints what bench_GliomaAcceptance measures on the outputs.
#
#   bench/glioma_acceptance.sh [-b build-dir] [-d dataset-dir]
#
#   -b build-dir    where kelvane, kelvane-phantom and the benchmarks were built
#                   (default: build; configure with -DKELVANE_BUILD_BENCHMARKS=ON)
#   -d dataset-dir  the phantom (default: /tmp/kelvane-glioma-standard); its
#                   run writes into dataset-dir-output
set -euo pipefail

build=build
dataset=/tmp/kelvane-glioma-standard
while getopts "b:d:h" option; do
  case $option in
    b) build=$OPTARG ;;
    d) dataset=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

"$build/phantom/kelvane-phantom" --preset standard "$dataset" > /dev/null
"$build/kelvane" "$dataset/params.xml" > "$dataset.log"
"$build/bench/bench_GliomaAcceptance" "$dataset-output" phantom-standard
