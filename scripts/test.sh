#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the unit and end-to-end tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent tests under ThreadSanitizer,
# and every fuzz target for a bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${CV_FUZZ_SECONDS:-30}

# Each stage's wall time, printed as the next one starts and at the end.
stage_name=""
stage_start=$SECONDS
stage() {
  [ -n "$stage_name" ] && echo "   ($stage_name: $((SECONDS - stage_start)) s)" >&2
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$1" ] && echo "== $1" >&2
  return 0
}

bash scripts/setup.sh

stage "build (asan+ubsan)"
cmake -S . -B build/test -G Ninja -DCV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/test -j "$jobs"

# The README's other command: the optimised cv must build (optimised builds see warnings the
# test builds do not) and run.
stage "build (release, as scripts/cv.sh)"
bash scripts/cv.sh help >/dev/null

stage "build (tsan, concurrent tests only)"
cmake -S . -B build/tsan -G Ninja -DCV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/tsan -j "$jobs" concurrent_tests

stage "build (fuzz targets, clang)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCV_FUZZ=ON -DCV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/fuzz -j "$jobs" fuzz_all

stage "fuzz (${fuzz_seconds}s per target, $jobs at a time)"
export ASAN_OPTIONS=detect_leaks=1
mapfile -t fuzzers < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
# One fuzzer per core, each bounded by its own time limit; the committed seeds under
# tests/fuzz/<target> are read, new finds go to the build tree's corpus.
run_fuzzer() {
  local f=$1 name corpus seeds=()
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  [ -d "$root/tests/fuzz/$name" ] && seeds=("$root/tests/fuzz/$name")
  if "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" >build/fuzz/"$name".log 2>&1; then
    echo "-- $name: $(grep -E '^stat::number_of_executed_units' build/fuzz/"$name".log || true)" >&2
  else
    tail -n 40 build/fuzz/"$name".log >&2
    echo "fuzz target $name failed" >&2
    return 1
  fi
}
fuzz_failed=0
running=0
for f in "${fuzzers[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || fuzz_failed=1
    running=$((running - 1))
  fi
  run_fuzzer "$f" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || fuzz_failed=1
  running=$((running - 1))
done
[ "$fuzz_failed" -eq 0 ] || exit 1

stage "tests (tsan)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --no-tests=ignore

stage "tests (asan+ubsan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/test --output-on-failure -j "$jobs"
stage ""
