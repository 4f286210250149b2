#!/usr/bin/env bash
# Sync core benchmark: DeriveKEK at the default parameters (256 MiB, 3 passes, 4 lanes) against
# Debian's argon2 CLI on the same parameters, Three on two 3,000-host snapshots with 10% changed
# on each side, and Encrypt + Decrypt of a 1 MiB snapshot. Builds a release tree in build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCV_BENCH=ON -DCV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/bench bench_sync_core >/dev/null
out=$(build/bench/bench/bench_sync_core)
echo "$out"
ours=$(awk '/^derive_kek/{print $2}' <<<"$out")
best=999
for _ in 1 2 3; do
  start=$(date +%s.%N)
  echo -n "correct horse battery" | argon2 saltsaltsaltsalt -id -t 3 -m 18 -p 4 -l 32 -r >/dev/null
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  best=$(echo "if ($t < $best) $t else $best" | bc -l)
done
printf 'argon2_cli %.4f\n' "$best"
printf 'derive_kek/argon2_cli ratio %.3f (goal <= 1.05)\n' "$(echo "$ours / $best" | bc -l)"
three=$(awk '/^three_3000 /{print $2}' <<<"$out")
three_cpu=$(awk '/^three_3000_cpu /{print $2}' <<<"$out")
printf 'three_3000 %.4f s wall, %.4f s cpu (goal < 0.050)\n' "$three" "$three_cpu"
