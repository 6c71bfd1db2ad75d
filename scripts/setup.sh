#!/bin/sh
# Sets up kelvane from nothing on Debian 12, then either runs the test suites
# ("test") or the main job on the built-in phantom ("run"). Installs the Debian
# packages it needs when run as root; otherwise names the one command to run.
set -eu

usage() {
  echo "Usage: scripts/setup.sh test|run" >&2
  echo "  test   install what is missing, build, and run every test" >&2
  echo "  run    install what is missing, build, and simulate a tumour in the standard phantom" >&2
}

[ $# -eq 1 ] || { usage; exit 2; }
mode=$1
case "$mode" in test|run) ;; *) usage; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVANE_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

packages="cmake g++ libinsighttoolkit5-dev libvtk9-dev libqhull-dev libgtest-dev zlib1g-dev"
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

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$jobs"

if [ "$mode" = test ]; then
  cd "$build"
  exec ctest --output-on-failure --parallel "$jobs"
fi

exec "$root/scripts/run-main-job.sh" "$build"
