#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the unit and end-to-end tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent tests under ThreadSanitizer,
# and every fuzz target for a bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${CV_FUZZ_SECONDS:-30}

bash scripts/setup.sh

echo "== build (asan+ubsan)" >&2
cmake -S . -B build/test -G Ninja -DCV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/test -j "$jobs"

# The README's other command: the optimised cv must build (optimised builds see warnings the
# test builds do not) and run.
echo "== build (release, as scripts/cv.sh)" >&2
bash scripts/cv.sh help >/dev/null

echo "== build (tsan, concurrent tests)" >&2
cmake -S . -B build/tsan -G Ninja -DCV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/tsan -j "$jobs"

echo "== build (fuzz targets, clang)" >&2
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCV_FUZZ=ON -DCV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/fuzz -j "$jobs" fuzz_all

echo "== fuzz (${fuzz_seconds}s per target)" >&2
export ASAN_OPTIONS=detect_leaks=1
mapfile -t fuzzers < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/tests/fuzz/$name" ] && seeds=("$root/tests/fuzz/$name")
  echo "-- $name" >&2
  "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" "${seeds[@]}" 2>build/fuzz/"$name".log || {
    tail -n 40 build/fuzz/"$name".log >&2
    echo "fuzz target $name failed" >&2
    exit 1
  }
  grep -E '^(stat::number_of_executed_units|Done)' build/fuzz/"$name".log >&2 || true
done

echo "== tests (tsan)" >&2
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --no-tests=ignore

echo "== tests (asan+ubsan)" >&2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/test --output-on-failure -j "$jobs"
