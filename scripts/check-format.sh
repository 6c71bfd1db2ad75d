#!/bin/sh
# Fails when a C++ source of the project deviates from .clang-format, naming
# each such file. Build trees and the data, run and output folders are left
# out: they hold no sources of ours.
# Usage: scripts/check-format.sh [--fix]   (--fix rewrites the files instead)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

command -v clang-format >/dev/null 2>&1 || {
  echo "check-format: clang-format is missing (apt-get install -y clang-format)" >&2
  exit 1
}

files=$(find . \( -path './build*' -o -path './data' -o -path './runs' -o -path './out' -o -path './.git' \) -prune \
          -o -type f \( -name '*.h' -o -name '*.hxx' -o -name '*.cxx' \) -print | LC_ALL=C sort)
[ -n "$files" ] || { echo "check-format: no sources found under $root" >&2; exit 1; }

if [ "${1:-}" = --fix ]; then
  echo "$files" | xargs clang-format -i
  exit 0
fi
[ $# -eq 0 ] || { echo "Usage: scripts/check-format.sh [--fix]" >&2; exit 2; }

deviating=0
total=0
for f in $files; do
  total=$((total + 1))
  if ! clang-format --dry-run --Werror "$f" 2>/dev/null; then
    deviating=$((deviating + 1))
    echo "${f#./}"
  fi
done
if [ "$deviating" -ne 0 ]; then
  echo "check-format: $deviating of $total files deviate from .clang-format;" \
       "scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
echo "check-format: $total files follow .clang-format"
