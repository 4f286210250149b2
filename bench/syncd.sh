#!/usr/bin/env bash
# cv-syncd under load, in one run, each figure beside its peer:
#   (a) pushes: CLIENTS (default 50) accounts pushing BLOB (64 KiB) blobs with the correct
#       If-Match for SECONDS (default 10): accepted pushes per second, p50 and p99 latency, on
#       SQLite, on PostgreSQL with one cv-syncd and with two cv-syncd on the same database. Each
#       is compared with its engine's own rate for the same transaction (lock the account, read
#       its state, insert version N+1, bump the latest), run by `sqlite3` (WAL,
#       synchronous=FULL, like the server) and by `pgbench` with CLIENTS clients. Goal >= 0.5x.
#   (b) GET /v1/vault answered 304, CLIENTS clients on keep-alive connections, SQLite: requests
#       per second over plain HTTP (goal >= 5,000/s) and over HTTPS (reported as a ratio); and,
#       where libmicrohttpd is installed, the same through the real service on cpp-httplib and on
#       libmicrohttpd (bench_http_layers), the measurement behind the server's HTTP layer.
# The PostgreSQL cluster is a throwaway one in a temporary directory (socket only, no TCP), with
# PostgreSQL's default durability (fsync, synchronous_commit on); as root it runs as the
# postgres user. Every process started here is stopped by PID on exit.
# The load generator shares the machine with the servers, so absolute figures are those of a
# machine that also runs its own client; the ratios are taken in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build/bench-syncd}"
clients="${CLIENTS:-50}"
seconds="${SECONDS_PER_RUN:-10}"
blob="${BLOB:-65536}"
pgbin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
for tool in sqlite3 openssl "$pgbin/initdb" "$pgbin/pg_ctl" "$pgbin/pgbench" "$pgbin/createdb"; do
  command -v "$tool" >/dev/null || { echo "syncd.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BENCH=ON -DCV_TESTS=ON \
  -DCV_SANITIZE=OFF >/dev/null
targets=(cv-syncd bench_syncd)
if ninja -C "$build" -t query bench_http_layers >/dev/null 2>&1; then
  targets+=(bench_http_layers)
fi
if ! built="$(ninja -C "$build" "${targets[@]}" 2>&1)"; then
  echo "$built" >&2
  exit 1
fi
syncd="$build/src/syncd/cv-syncd"
load="$build/bench/bench_syncd"
layers="$build/bench/bench_http_layers"

scratch="$(mktemp -d /tmp/cv-syncd-bench-XXXXXX)"
chmod 711 "$scratch"  # the postgres user reaches its cluster directory inside
pids=()
pgdata=""
as_pg=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$pgdata" ] && [ -f "$pgdata/postmaster.pid" ]; then
    "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts a server command that announces "cv-syncd: listening on URL"; sets $url to that URL.
launch() {
  local log="$scratch/syncd.$RANDOM.log"
  : >"$log"  # exists before the first look below, whenever the server gets to write it
  "$@" 2>"$log" &
  pids+=($!)
  for _ in $(seq 100); do
    url="$(sed -n 's|^cv-syncd: listening on \(https*://[^ ]*\)$|\1|p' "$log")"
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  echo "syncd.sh: $1 did not start:" >&2
  cat "$log" >&2
  exit 1
}
# Starts cv-syncd on 127.0.0.1 with the given arguments; sets $url to its base URL.
serve() { launch "$syncd" --listen 127.0.0.1:0 --limit-address 0 --limit-email 0 "$@"; }
stop_last() {
  local pid="${pids[-1]}"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}
rate_of() { sed -n 's/.* rate=\([0-9.]*\)\/s.*/\1/p' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "cv-syncd bench: $clients clients, $seconds s per run, $blob-byte blobs, $(nproc) cores"

# --- SQLite ---------------------------------------------------------------------------------
serve --db "sqlite:$scratch/syncd.db"
plain="$url"
sqlite_push="$("$load" push "$plain" "$clients" "$seconds" "$blob")"
echo "sqlite     $sqlite_push"
pull_plain="$("$load" pull "$plain" "$clients" "$seconds")"
echo "sqlite     $pull_plain (plain HTTP)"
stop_last

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1
serve --db "sqlite:$scratch/tls.db" --tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem"
pull_tls="$("$load" pull "$url" "$clients" "$seconds")"
echo "sqlite     $pull_tls (HTTPS)"
stop_last

# The HTTP layer: the same conditional GET through the real service on each library.
layer_rates=()
if [ -x "$layers" ]; then
  for layer in httplib microhttpd; do
    mkdir -p "$scratch/$layer"
    launch "$layers" "$layer" "$scratch/$layer"
    out="$("$load" pull "$url" "$clients" "$seconds")"
    printf '%-10s %s (plain HTTP, bench_http_layers)\n' "$layer" "$out"
    layer_rates+=("$(rate_of "$out")")
    stop_last
  done
fi

# The same transaction straight into SQLite, one writer as in the server, on the database the
# push run left (its accounts and versions), with the server's settings.
header="$(printf 'h%.0s' $(seq 400))"
sqlite_n=$((clients * 20))
{
  echo "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=10000;"
  for i in $(seq 0 $((sqlite_n - 1))); do
    a=$(((i % clients) + 1))
    cat <<SQL
BEGIN IMMEDIATE;
SELECT id, email, auth_key_hash, kdf_params, wrapped_by_kek, wrapped_by_recovery, verify_key, recipient, identity_gen, latest_version FROM accounts WHERE id = $a;
SELECT device_id, name, public_key, enrolled_at, json FROM enrolments WHERE account_id = $a ORDER BY seq;
SELECT device_id, revoked_at FROM devices WHERE account_id = $a AND revoked_at > 0;
SELECT hash FROM versions WHERE account_id = $a AND version = (SELECT latest_version FROM accounts WHERE id = $a);
INSERT INTO versions SELECT id, latest_version + 1, '$header', randomblob($blob), randomblob(32) FROM accounts WHERE id = $a;
UPDATE accounts SET latest_version = latest_version + 1 WHERE id = $a;
COMMIT;
SQL
  done
} >"$scratch/push.sql"
start=$(date +%s.%N)
sqlite3 -bail "$scratch/syncd.db" <"$scratch/push.sql" >/dev/null
end=$(date +%s.%N)
sqlite_own="$(awk -v n="$sqlite_n" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')"
echo "sqlite3    same transaction, $sqlite_n in sequence: rate=$sqlite_own/s"

# --- PostgreSQL -------------------------------------------------------------------------------
pgroot="$scratch/pg"
mkdir -p "$pgroot"
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$pgroot"
  as_pg=(runuser -u postgres --)
fi
pgdata="$pgroot/data"
(cd "$pgroot" && "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" --auth=trust -U postgres -E UTF8 \
  --locale=C >/dev/null)
(cd "$pgroot" && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -l "$pgroot/server.log" -w -t 60 \
  -o "-c listen_addresses='' -k $pgroot -p 5432 -c max_connections=200" start >/dev/null)
pg() { echo "postgresql:///$1?host=$pgroot&port=5432&user=postgres"; }
"$pgbin/createdb" -h "$pgroot" -p 5432 -U postgres one
"$pgbin/createdb" -h "$pgroot" -p 5432 -U postgres two

serve --db "$(pg one)"
pg1_push="$("$load" push "$url" "$clients" "$seconds" "$blob")"
echo "postgresql $pg1_push (one cv-syncd)"
stop_last

serve --db "$(pg two)"
first="$url"
serve --db "$(pg two)"
pg2_push="$("$load" push "$first,$url" "$clients" "$seconds" "$blob")"
echo "postgresql $pg2_push (two cv-syncd)"
stop_last
stop_last

# The same transaction by pgbench, one client per account as above, on the database of the
# one-node run. Blobs come from a table of random 64 KiB values made first (random, so that
# compression does not make them cheaper than the pushed ones).
psql=("$pgbin/psql" -q -h "$pgroot" -p 5432 -U postgres -d one -v ON_ERROR_STOP=1)
"${psql[@]}" -c "CREATE TABLE bench_blobs(k INT PRIMARY KEY, b BYTEA NOT NULL);
  INSERT INTO bench_blobs SELECT k, decode(string_agg(lpad(to_hex(floor(random() * 4294967296)::bigint), 8, '0'), ''), 'hex')
  FROM generate_series(0, 15) k, generate_series(1, $((blob / 4))) GROUP BY k;" >/dev/null
cat >"$scratch/push.pgbench" <<SQL
\\set a :client_id + 1
BEGIN;
SELECT id, email, auth_key_hash, kdf_params, wrapped_by_kek, wrapped_by_recovery, verify_key, recipient, identity_gen, latest_version FROM accounts WHERE id = :a FOR UPDATE;
SELECT device_id, name, public_key, enrolled_at, json FROM enrolments WHERE account_id = :a ORDER BY seq;
SELECT device_id, revoked_at FROM devices WHERE account_id = :a AND revoked_at > 0;
SELECT hash FROM versions WHERE account_id = :a AND version = (SELECT latest_version FROM accounts WHERE id = :a);
INSERT INTO versions SELECT a.id, a.latest_version + 1, '$header', b.b, substr(b.b, 1, 32) FROM accounts a, bench_blobs b WHERE a.id = :a AND b.k = :a % 16;
UPDATE accounts SET latest_version = latest_version + 1 WHERE id = :a;
END;
SQL
pgbench_out="$("$pgbin/pgbench" -n -h "$pgroot" -p 5432 -U postgres -c "$clients" -j 2 \
  -T "$seconds" -f "$scratch/push.pgbench" one 2>&1)"
pg_own="$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$pgbench_out" | head -n 1)"
pg_lat="$(sed -n 's/^latency average = \(.*\)$/\1/p' <<<"$pgbench_out")"
echo "pgbench    same transaction, $clients clients: rate=$pg_own/s latency average=$pg_lat"

echo
echo "push, cv-syncd / engine's own rate (goal >= 0.5):"
echo "  sqlite            $(ratio "$(rate_of "$sqlite_push")" "$sqlite_own")"
echo "  postgresql 1 node $(ratio "$(rate_of "$pg1_push")" "$pg_own")"
echo "  postgresql 2 node $(ratio "$(rate_of "$pg2_push")" "$pg_own")"
echo "pull 304 over plain HTTP: $(rate_of "$pull_plain")/s (goal >= 5000/s)"
echo "pull 304, HTTPS / plain: $(ratio "$(rate_of "$pull_tls")" "$(rate_of "$pull_plain")")"
if [ ${#layer_rates[@]} -eq 2 ]; then
  echo "pull 304, libmicrohttpd / cpp-httplib: $(ratio "${layer_rates[1]}" "${layer_rates[0]}")"
fi
