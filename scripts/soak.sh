#!/usr/bin/env bash
# The full crash-safety soak: 1,000 saves each of a plain vault, a sealed vault and the secret
# store, two cv writers at a time, killed with SIGKILL at random moments; after every round each
# file must load and hold every acknowledged change. Uses the sanitizer build (build/dev, or
# $CV_SOAK_BUILD), so memory errors in the kill paths show up too.
#
#   scripts/soak.sh [saves per kind (1000)] [seed (1)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CV_SOAK_BUILD:-$root/build/dev}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" cv cv_soak cv_soak_writer >/dev/null
start=$(date +%s)
"$build/tests/soak/cv_soak" "$build/cv" "$build/tests/soak/cv_soak_writer" "${1:-1000}" "${2:-1}"
echo "took $(( $(date +%s) - start )) s on $(nproc) cores"
