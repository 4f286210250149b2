#!/usr/bin/env bash
# Sets everything up, builds an optimised cv-syncd and runs it with the given arguments. Without
# --db it keeps its SQLite database under the user's data directory
# (~/.local/share/corvane/syncd.db); without --listen it serves plain HTTP on 127.0.0.1:8080.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF \
  >/dev/null
ninja -C "$here/build/release" cv-syncd >&2
exec "$here/build/release/src/syncd/cv-syncd" "$@"
