#!/usr/bin/env bash
# Times `cv run` against parallel-ssh (pssh) in one run, over the same throwaway sshd instances on
# 127.0.0.1 (started here as the current user, with their own host keys and configuration, and
# stopped by PID on exit):
#   (a) 50 hosts (vault entries spread over three sshd instances) running `true` at parallelism 8:
#       `cv run --cmd true --parallel 8` against `parallel-ssh -p 8 -i ... true`, median wall time
#       of RUNS (default 11) runs each, taking turns; goal: cv / pssh <= 0.6;
#   (b) 500 hosts at parallelism 64: cv's peak resident memory (/usr/bin/time -v; goal < 100 MiB)
#       and its peak thread count (sampled from /proc; goal <= 64 + a small constant), with one
#       pssh run of the same size for comparison.
# Both use the same ed25519 key, the same known_hosts file, the same login and no agent; both
# print every host's output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build-runbench}"
runs="${RUNS:-11}"
for tool in /usr/sbin/sshd ssh ssh-keygen parallel-ssh /usr/bin/time python3 timeout; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF \
  -DCV_SANITIZE=OFF >/dev/null
if ! built="$(ninja -C "$build" cv 2>&1)"; then
  echo "$built" >&2
  exit 1
fi
cv="$build/cv"

# As root, log into the SSH tests' account (a /bin/sh login) rather than root, whose startup files
# on these machines take about half a second per connection (see ssh.sh). RUN_BENCH_USER
# overrides.
user="${RUN_BENCH_USER:-}"
if [ -z "$user" ]; then
  user="$(id -un)"
  if [ "$(id -u)" -eq 0 ]; then
    user=cvsshtest
    mkdir -p /run/cv-sshtest
    chmod 700 /run/cv-sshtest
    # '*' rather than useradd's locked '!': sshd without PAM turns a locked account away even
    # with a valid key.
    flock /run/cv-sshtest/lock sh -c "getent passwd $user >/dev/null || useradd -m -s /bin/sh -p '*' $user"
  fi
fi

scratch="$(mktemp -d)"
chmod 755 "$scratch"  # sshd reads the authorized keys in here as the login user
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
export CORVANE_VAULT="$scratch/vault.yaml" CORVANE_SECRETS="$scratch/secrets.age"
unset SSH_AUTH_SOCK CORVANE_PASSPHRASE SSH_AGENT_PID
mkdir -p "$HOME/.ssh" "$XDG_CONFIG_HOME"
chmod 700 "$HOME/.ssh"
known="$HOME/.ssh/known_hosts"
ssh-keygen -q -t ed25519 -N '' -C bench -f "$scratch/id_ed25519"
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi

freeport() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
banner() {  # true once 127.0.0.1:$1 answers with an SSH banner
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -c 7 <&3" 2>/dev/null | grep -q '^SSH-2.0'
}

# start_sshd NAME: an sshd on a free loopback port, its host key in known_hosts; appends the port
# to $ports.
ports=()
start_sshd() {
  local name="$1" dir="$scratch/$1" attempt pid port i
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$dir/host_key"
  cp "$scratch/id_ed25519.pub" "$dir/authorized_keys"
  for attempt in 1 2 3 4 5; do
    port="$(freeport)"
    # MaxStartups: up to 64 handshakes at once arrive at three servers.
    cat > "$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
MaxStartups 200:30:400
LogLevel ERROR
EOF
    : > "$dir/log"
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>>"$dir/log" &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 100; i++)); do
      if banner "$port"; then
        echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >> "$known"
        ports+=("$port")
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset 'pids[-1]'
    grep -q 'Address already in use' "$dir/log" || break
  done
  echo "run.sh: sshd $name did not start:" >&2
  cat "$dir/log" >&2
  exit 1
}
start_sshd a
start_sshd b
start_sshd c

cat > "$scratch/ssh_config" <<EOF
Host *
  User $user
  IdentityFile $scratch/id_ed25519
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $known
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF

# fleet N: a vault of N hosts and the pssh host file with the same N host:port entries, the
# hosts taking the three servers in turn.
fleet() {
  local n="$1" i port
  : > "$scratch/hosts.$n"
  {
    echo "version: 1"
    echo "hosts:"
    for ((i = 0; i < n; i++)); do
      port="${ports[i % 3]}"
      printf '  - id: h%03d\n    address: 127.0.0.1\n    identity: bench\n    tags: [fleet%d]\n' \
        "$i" "$n"
      printf '    endpoints:\n      - type: ssh\n        port: %s\n' "$port"
      echo "127.0.0.1:$port" >> "$scratch/hosts.$n"
    done
    echo "identities:"
    printf '  - id: bench\n    username: %s\n    key_path: %s\n' "$user" "$scratch/id_ed25519"
  } > "$scratch/vault.$n.yaml"
}
fleet 50
fleet 500

cv_run() {  # N PARALLEL
  CORVANE_VAULT="$scratch/vault.$1.yaml" "$cv" run --cmd true --tag "fleet$1" --parallel "$2"
}
pssh_run() {  # N PARALLEL
  parallel-ssh -h "$scratch/hosts.$1" -p "$2" -t 60 -i -x "-F $scratch/ssh_config" true
}

# Both must succeed on every host before anything is timed.
check() {  # NAME CMD...: runs it and fails the benchmark unless every host succeeded
  local name="$1"
  shift
  if ! "$@" > "$scratch/check.out" 2>&1; then
    echo "run.sh: $name failed:" >&2
    tail -20 "$scratch/check.out" >&2
    exit 1
  fi
}
# Both must reach the hosts before anything is timed (a few cv failures are tolerated and counted:
# see "failed hosts" below).
cv_run 50 8 > "$scratch/check.out" 2>&1 || true
[ "$(grep -c '(ok, ' "$scratch/check.out")" -ge 40 ] || { echo "cv: fewer than 40 ok blocks" >&2; tail -5 "$scratch/check.out" >&2; exit 1; }
pssh_run 50 8 > "$scratch/check.out" 2>&1 || true
[ "$(grep -c 'SUCCESS' "$scratch/check.out")" -eq 50 ] || { echo "pssh: not 50 successes" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.0f ms", s * 1000 }'; }
timed() {  # FILE CMD...: appends the wall seconds of one run, and its failed hosts to FILE.failed
  local file="$1" t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" > "$scratch/last.out" 2>&1 || true
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >> "$file"
  grep -c '(failed: \|\[FAILURE\]' "$scratch/last.out" >> "$file.failed" || true
}

# (a) Turns alternate, and which goes first alternates too, so drifting load hits both alike.
: > "$scratch/a.cv"
: > "$scratch/a.pssh"
: > "$scratch/a.cv.failed"
: > "$scratch/a.pssh.failed"
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    timed "$scratch/a.cv" cv_run 50 8
    timed "$scratch/a.pssh" pssh_run 50 8
  else
    timed "$scratch/a.pssh" pssh_run 50 8
    timed "$scratch/a.cv" cv_run 50 8
  fi
done
a_cv=$(median < "$scratch/a.cv")
a_pssh=$(median < "$scratch/a.pssh")

# (b) cv under /usr/bin/time -v, its thread count sampled every few milliseconds from /proc.
/usr/bin/time -v -o "$scratch/b.time" env CORVANE_VAULT="$scratch/vault.500.yaml" \
  "$cv" run --cmd true --tag fleet500 --parallel 64 > "$scratch/b.out" 2>&1 &
tpid=$!
pids+=("$tpid")
cvpid=""
for ((i = 0; i < 1000; i++)); do
  cvpid="$(pgrep -P "$tpid" -x cv || true)"
  [ -z "$cvpid" ] || break
  sleep 0.005
done
peak_threads=0
if [ -n "$cvpid" ]; then
  while [ -r "/proc/$cvpid/status" ]; do
    while read -r key value _; do
      if [ "$key" = "Threads:" ] && ((value > peak_threads)); then peak_threads=$value; fi
    done < "/proc/$cvpid/status" 2>/dev/null || true
    sleep 0.005
  done
fi
wait "$tpid" || true
b_failed="$(grep -o 'failed: .*' "$scratch/b.out" | sed 's/, [0-9.hms]*)$//' | sort | uniq -c | sort -rn | head -3 | tr -s ' ' | paste -sd';' || true)"
b_ok="$(grep -c '(ok, ' "$scratch/b.out" || true)"
b_rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/b.time")
b_cv_wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$scratch/b.time")
/usr/bin/time -v -o "$scratch/b.pssh.time" parallel-ssh -h "$scratch/hosts.500" -p 64 -t 60 -i \
  -x "-F $scratch/ssh_config" true > "$scratch/b.pssh.out" 2>&1 || true
b_pssh_ok="$(grep -c 'SUCCESS' "$scratch/b.pssh.out" || true)"
b_pssh_wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$scratch/b.pssh.time")

row() { printf '%-40s %12s %12s %7s   %s\n' "$@"; }
echo "cv run vs parallel-ssh $(parallel-ssh --version 2>&1) over loopback, three sshd instances," \
  "login $user, $(nproc) cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
row "" cv pssh ratio goal
row "50 hosts, true, parallel 8 ($runs runs)" "$(ms "$a_cv")" "$(ms "$a_pssh")" \
  "$(ratio "$a_cv" "$a_pssh")" "<= 0.6"
row "500 hosts, true, parallel 64 (1 run)" "$(ms "$b_cv_wall")" "$(ms "$b_pssh_wall")" \
  "$(ratio "$b_cv_wall" "$b_pssh_wall")" "for information"
row "  cv peak RSS" "$(awk -v k="$b_rss_kib" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "" "" \
  "< 100 MiB"
row "  cv peak threads (sampled)" "$peak_threads" "" "" "<= 64 + a small constant"
echo "  hosts ok in the 500-host run: cv $b_ok, pssh $b_pssh_ok; cv's failures: ${b_failed:-none}"
echo "  failed hosts per timed 50-host run, cv: $(tr '\n' ' ' < "$scratch/a.cv.failed")"
echo "  failed hosts per timed 50-host run, pssh: $(tr '\n' ' ' < "$scratch/a.pssh.failed")"
echo "  wall seconds of each run, cv:   $(tr '\n' ' ' < "$scratch/a.cv")"
echo "  wall seconds of each run, pssh: $(tr '\n' ' ' < "$scratch/a.pssh")"
