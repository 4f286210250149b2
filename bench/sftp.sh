#!/usr/bin/env bash
# Times `cv put` and `cv get` against OpenSSH's `sftp -b` (batch mode) in one run, over one
# throwaway sshd on 127.0.0.1 with internal-sftp (started here, stopped by PID on exit). Both
# clients use the same ed25519 key, the same known_hosts file, no agent, and the one cipher the
# sshd allows (aes128-gcm@openssh.com), so neither can pick a cheaper one:
#   (a) a 1 GiB file, put and get: goal cv throughput >= 1.0x OpenSSH's, each way;
#   (b) a tree of 2,000 files of 4 KiB, put and get: goal cv time <= 1.0x OpenSSH's;
#   (c) cv's peak RSS during the 1 GiB put: goal < 64 MiB.
# Every timed command includes connecting. The clients take turns, the first of each round
# alternating; figures are medians. Every copy is checked against its source (cmp) after each run,
# outside the timing.
# RUNS (default 5) sets the rounds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build-bench}"
runs="${RUNS:-5}"
source "$root/bench/lib.sh"
bench_need sftp.sh /usr/sbin/sshd sftp ssh-keygen timeout /usr/bin/time cmp python3
bench_build cv
cv="$build/cv"
user="$(id -un)"
bench_sandbox
start_sshd sshd "Ciphers aes128-gcm@openssh.com"

cat > "$CORVANE_VAULT" <<EOF
version: 1
hosts:
  - id: bench
    address: 127.0.0.1
    identity: bench
    endpoints:
      - type: ssh
        port: $port
identities:
  - id: bench
    username: $user
    key_path: $scratch/id_ed25519
EOF
ssh_cfg="$scratch/ssh_config"
cat > "$ssh_cfg" <<EOF
Host *
  User $user
  Port $port
  IdentityFile $scratch/id_ed25519
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $known
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF
sftp_b() {  # sftp_b COMMAND: one batch command through OpenSSH's sftp
  echo "$1" > "$scratch/batch"
  sftp -q -F "$ssh_cfg" -b "$scratch/batch" 127.0.0.1
}

data="$scratch/data"
mkdir -p "$data/tree"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$data/big"
for ((i = 0; i < 2000; i++)); do head -c 4096 /dev/urandom > "$data/tree/f$i"; done

out="$scratch/out"
# timed FILE CMD...: a fresh output directory, then CMD once; appends its wall seconds to FILE.
timed() {
  local file="$1" t0 t1
  shift
  rm -rf "$out"
  mkdir -p "$out"
  t0=$EPOCHREALTIME
  if ! "$@" >/dev/null 2>"$scratch/last.err" </dev/null; then
    echo "failed: $*" >&2
    cat "$scratch/last.err" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >> "$file"
}
check() {  # check SOURCE COPY: the copy is byte for byte the source
  cmp -s "$1" "$2" || { echo "sftp.sh: $2 differs from $1" >&2; exit 1; }
}
check_tree() {
  local f n=0
  for f in "$data"/tree/*; do check "$f" "$1/${f##*/}"; n=$((n + 1)); done
  [ "$(ls "$1" | wc -l)" -eq "$n" ] || { echo "sftp.sh: $1 has extra files" >&2; exit 1; }
}

cv_put_big() { "$cv" put --quiet bench "$data/big" "$out"; }
ssh_put_big() { sftp_b "put $data/big $out/big"; }
cv_get_big() { "$cv" get --quiet bench "$data/big" "$out"; }
ssh_get_big() { sftp_b "get $data/big $out/big"; }
cv_put_tree() { "$cv" put --quiet bench "$data/tree" "$out"; }
ssh_put_tree() { sftp_b "put -r $data/tree $out/tree"; }
cv_get_tree() { "$cv" get --quiet bench "$data/tree" "$out"; }
ssh_get_tree() { sftp_b "get -r $data/tree $out/tree"; }
verify() {  # verify big|tree: what the last timed command wrote (outside the timing)
  if [ "$1" = big ]; then check "$data/big" "$out/big"; else check_tree "$out/tree"; fi
}

for name in cv_put_big ssh_put_big cv_get_big ssh_get_big cv_put_tree ssh_put_tree cv_get_tree \
  ssh_get_tree; do
  : > "$scratch/$name"
  timed "$scratch/warm" "$name"  # one untimed warm-up each, checked
  verify "${name##*_}"
done
for ((i = 0; i < runs; i++)); do
  for pair in put_big get_big put_tree get_tree; do
    if ((i % 2 == 0)); then order=(cv ssh); else order=(ssh cv); fi
    for who in "${order[@]}"; do
      timed "$scratch/${who}_$pair" "${who}_$pair"
      verify "${pair##*_}"
    done
  done
done

# Peak RSS of cv during the 1 GiB put.
rm -rf "$out"; mkdir -p "$out"
/usr/bin/time -f %M -o "$scratch/rss" "$cv" put --quiet bench "$data/big" "$out" >/dev/null
check "$data/big" "$out/big"
rss_kib=$(tail -1 "$scratch/rss")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mibs() { awk -v s="$1" 'BEGIN { printf "%.1f", 1024 / s }'; }
row() { printf '%-26s %-6s %10s %10s %7s   %s\n' "$@"; }
echo "cv put/get vs OpenSSH sftp -b over loopback, one sshd with internal-sftp" \
  "($(ssh -V 2>&1 | cut -d, -f1); cipher aes128-gcm@openssh.com), $runs runs each," \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(medians of wall time, connecting included)"
row "" "" cv OpenSSH ratio goal
for dir in put get; do
  c=$(median < "$scratch/cv_${dir}_big")
  s=$(median < "$scratch/ssh_${dir}_big")
  row "1 GiB $dir" MiB/s "$(mibs "$c")" "$(mibs "$s")" "$(ratio "$s" "$c")" ">= 1.0"
done
for dir in put get; do
  c=$(median < "$scratch/cv_${dir}_tree")
  s=$(median < "$scratch/ssh_${dir}_tree")
  row "2,000 x 4 KiB $dir" s "$(printf %.3f "$c")" "$(printf %.3f "$s")" "$(ratio "$c" "$s")" "<= 1.0"
done
row "cv peak RSS, 1 GiB put" MiB "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "" "" "< 64"
for name in cv_put_big ssh_put_big cv_get_big ssh_get_big cv_put_tree ssh_put_tree cv_get_tree \
  ssh_get_tree; do
  echo "  seconds of each run, $name: $(tr '\n' ' ' < "$scratch/$name")"
done
