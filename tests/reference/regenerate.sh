#!/bin/bash
# Rewrites dataset.md5 and outputs.md5 from a build directory: run it with a
# build whose outputs are the accepted ones (normally the main branch before
# a change that must keep the bytes).
#
#   tests/reference/regenerate.sh build-dir
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "Usage: $0 build-dir" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
exec "$here/run_reference.sh" -w "$build/kelvane" "$build/phantom/kelvane-phantom" "$(mktemp -d)/reference"
