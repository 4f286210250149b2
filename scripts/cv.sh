#!/usr/bin/env bash
# Sets everything up, builds an optimised cv and runs it with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF \
  >/dev/null
ninja -C "$here/build/release" cv >&2
exec "$here/build/release/cv" "$@"
