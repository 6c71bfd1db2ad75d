#!/bin/sh
# Sets up kelvane from nothing on Debian 12, then either runs the test suites
# ("test") or the main job on the built-in phantom ("run"), or on the Colin27
# template brain ("run colin27"). Installs the Debian packages it needs when
# run as root; otherwise names the one command to run.
set -eu

usage() {
  echo "Usage: scripts/setup.sh test|run [colin27]" >&2
  echo "  test   install what is missing, build, and run every test" >&2
  echo "  run    install what is missing, build, and simulate a tumour in the standard phantom" >&2
  echo "  run colin27   the same in the Colin27 template brain, imported once into data/colin27" >&2
}

[ $# -eq 1 ] || [ $# -eq 2 ] || { usage; exit 2; }
mode=$1
brain=${2:-phantom}
case "$mode" in test|run) ;; *) usage; exit 2 ;; esac
case "$mode:$brain" in test:phantom|run:phantom|run:colin27) ;; *) usage; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

# python3-nibabel and chromium: the export and report tests read and render
# the results as the field's tools do; slurm-wlm and munge: the cohort test
# starts its own one-node Slurm; mricron-data: the Colin27 template that
# kelvane-import is tested on; zlib1g-dev: the check of compressed image
# data before it is read; clang-format: the test run checks the sources'
# layout first.
packages="cmake g++ libinsighttoolkit5-dev libvtk9-dev libqhull-dev libgtest-dev python3-nibabel chromium nlohmann-json3-dev slurm-wlm munge mricron-data zlib1g-dev clang-format"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# cmake only recommends make; a system that skips recommends lacks it.
command -v make >/dev/null 2>&1 || missing="$missing make"

if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q $missing
  else
    echo "kelvane needs these Debian packages:$missing" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
  fi
fi

if [ "$mode" = test ]; then
  "$root/scripts/check-format.sh"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$jobs"

if [ "$mode" = test ]; then
  (cd "$build" && ctest --output-on-failure --parallel "$jobs")
  # The simulator's suites again, built with AddressSanitizer and
  # UndefinedBehaviorSanitizer in a tree of their own: a memory error or an
  # undefined operation fails the run even where the results look right.
  asan=${KELVANE_ASAN_BUILD_DIR:-$root/build-asan}
  cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Release -DKELVANE_SANITIZE=ON
  cmake --build "$asan" --parallel "$jobs"
  cd "$asan"
  exec ctest --output-on-failure --parallel "$jobs"
fi

if [ "$brain" = colin27 ]; then
  exec "$root/scripts/run-colin27.sh" "$build"
fi
exec "$root/scripts/run-main-job.sh" "$build"
