#!/usr/bin/env bash
# Sync client benchmark, one run against a local cv-syncd (SQLite, plain HTTP on 127.0.0.1,
# started here and stopped by PID on exit), optimised build in build/bench-sync:
#   (a) `cv sync now` with nothing to do, against one curl process making the same three
#       requests (refresh, account, vault answered 304); median of RUNS (default 11) each, taking
#       turns; goal cv / curl <= 1.5. Also printed: `cv secrets` alone (opening the secret store,
#       which every cycle must do for the device key) as the floor under cv's figure.
#   (b) a cycle pushing a snapshot near the 1 MiB limit (a vault of ~2,400 hosts changed on the
#       device, then `cv sync now`); goal < 300 ms; median of 5.
#   (c) the time the after-save hook adds to `cv add` with sync on and nothing pulled: `cv add`
#       with sync on against the same with sync off; median of RUNS each.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build/bench-sync}"
runs="${RUNS:-11}"
for tool in curl python3 openssl; do
  command -v "$tool" >/dev/null || { echo "sync.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BENCH=ON -DCV_TESTS=OFF \
  -DCV_SANITIZE=OFF >/dev/null
if ! built="$(ninja -C "$build" cv cv-syncd bench_sync_peer 2>&1)"; then
  echo "$built" >&2
  exit 1
fi
cv="$build/cv"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/src/syncd/cv-syncd" --listen 127.0.0.1:0 --db "sqlite:$work/syncd.db" \
  --limit-address 0 --limit-email 0 2>"$work/syncd.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/syncd.log" 2>/dev/null && break
  sleep 0.05
done
server="$(sed -n 's/.*listening on //p' "$work/syncd.log" | tail -1)"
[[ -n "$server" ]] || { echo "sync.sh: cv-syncd did not start" >&2; exit 1; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" CORVANE_SYNC_DIR="$work/home/sync"
export CORVANE_PASSPHRASE="bench store passphrase"
mkdir -p "$HOME"
unset CORVANE_VAULT CORVANE_SECRETS CORVANE_SYNC_SERVER CORVANE_SYNC_CA
"$cv" add --id web --address 10.0.0.1 >/dev/null
printf 'a long master password\na long master password\n' |
  "$cv" sync enable --server "$server" --email bench@example.com >/dev/null
"$cv" sync now >/dev/null

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
elapsed() { # command... -> seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

# (a) nothing to do.
peer="$("$build/bench/bench_sync_peer" "$XDG_CONFIG_HOME/corvane/secrets.age" "$server")"
token="$(sed -n 1p <<<"$peer")"
body="$(sed -n 2p <<<"$peer")"
version="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["last_version"])' \
  "$CORVANE_SYNC_DIR/sync.json")"
curl_three() {
  curl -sS -o /dev/null -H 'Content-Type: application/json' -H 'User-Agent: corvane-sync/1' \
    -X POST --data "$body" "$server/v1/refresh" \
    --next -sS -o /dev/null -H "Authorization: Bearer $token" "$server/v1/account" \
    --next -sS -o /dev/null -H "Authorization: Bearer $token" -H "If-None-Match: \"$version\"" \
    "$server/v1/vault"
}
: >"$work/cv.t"; : >"$work/curl.t"; : >"$work/secrets.t"
for _ in $(seq "$runs"); do
  elapsed "$cv" sync now >>"$work/cv.t"
  elapsed curl_three >>"$work/curl.t"
  elapsed "$cv" secrets >>"$work/secrets.t"
done
[[ "$("$cv" sync now)" == "Up to date." ]] || { echo "sync.sh: cycle was not idle" >&2; exit 1; }
cv_t=$(median <"$work/cv.t"); curl_t=$(median <"$work/curl.t"); sec_t=$(median <"$work/secrets.t")
printf 'idle cycle: cv sync now %.4f s, curl (3 requests, 1 process) %.4f s, ratio %.2f (goal <= 1.5)\n' \
  "$cv_t" "$curl_t" "$(echo "$cv_t / $curl_t" | bc -l)"
printf '  of which opening the secret store (cv secrets) %.4f s\n' "$sec_t"

# (c) what the after-save hook adds to cv add (sync on, nothing pulled) against sync off.
: >"$work/add_on.t"; : >"$work/add_off.t"
for i in $(seq "$runs"); do
  elapsed "$cv" add --id "on$i" --address "10.9.0.$i" >>"$work/add_on.t"
  elapsed env CORVANE_SYNC_DIR="$work/off" "$cv" add --id "off$i" --address "10.8.0.$i" \
    >>"$work/add_off.t"
done
on_t=$(median <"$work/add_on.t"); off_t=$(median <"$work/add_off.t")
printf 'cv add: sync on %.4f s, sync off %.4f s, after-save hook adds %.4f s\n' \
  "$on_t" "$off_t" "$(echo "$on_t - $off_t" | bc -l)"

# (b) a push near the 1 MiB limit: one vault of ~2,400 hosts, every host changed before each run.
python3 - "$XDG_CONFIG_HOME/corvane/vault.yaml" <<'PY'
import sys
lines = ["version: 1", "hosts:"]
for i in range(2400):
    lines += [f"    - id: big{i:05d}", f"      address: host{i:05d}.bench.example.com",
              f"      label: bench host number {i:05d} with a longer label",
              "      tags:", "        - bench", "        - large"]
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
"$cv" sync now >/dev/null 2>&1 || true
: >"$work/push.t"
for r in 1 2 3 4 5; do
  sed -i "s/with a longer label.*/with a longer label $r/" "$XDG_CONFIG_HOME/corvane/vault.yaml"
  elapsed "$cv" sync now >>"$work/push.t"
done
size=$(python3 -c 'import os,sys; print(os.path.getsize(sys.argv[1]))' "$CORVANE_SYNC_DIR/sync-base.age")
push_t=$(median <"$work/push.t")
printf 'large push: %.4f s per cycle with a %d-byte snapshot blob (goal < 0.300)\n' "$push_t" "$size"
printf '  of which opening the secret store %.4f s\n' "$sec_t"
