#!/usr/bin/env bash
# Builds the vault benchmark (Release, its own build directory) and runs it at 5,000 and 10,000
# hosts; prints each run and how much the total grows when the vault doubles.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BENCH=ON -DCV_TESTS=OFF \
  -DCV_SANITIZE=OFF >/dev/null
ninja -C "$build" bench_vault >/dev/null
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
small="$("$build/bench/bench_vault" 5000 "$scratch")"
large="$("$build/bench/bench_vault" 10000 "$scratch")"
echo "$small"
echo "$large"
total() { sed -n 's/.* total_cpu=\([0-9.]*\)ms.*/\1/p' <<<"$1"; }
awk -v a="$(total "$small")" -v b="$(total "$large")" \
  'BEGIN { printf "processor time of load+resolve+save, 5,000 hosts: %.1f ms (goal < 150 ms); 10,000/5,000 ratio: %.2f (goal <= 2)\n", a, b / a }'
