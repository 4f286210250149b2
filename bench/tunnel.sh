#!/usr/bin/env bash
# Times `cv tunnel up` against OpenSSH's `ssh -N -L` / `ssh -N -D` in one run, through the same
# throwaway sshd on 127.0.0.1 (started here, stopped by PID on exit), both clients restricted to
# chacha20-poly1305@openssh.com:
#   (a) 1 GiB through one local forward, each direction (into a sink, out of a source);
#       goal: throughput ratio >= 1.0;
#   (b) the same through a dynamic (SOCKS5) tunnel; goal >= 1.0;
#   with (a) and (b), the CPU time the client process spent on each transfer (no goal);
#   (c) 1,000 short connections one after another through a local forward (connect, 1 KiB out,
#       1 KiB echo back, close); goal: time ratio <= 1.0;
#   (d) 200 connections open at once through one forward: RSS and thread count of the cv process
#       and of the ssh process; goal: RSS ratio <= 1.0, cv's threads bounded by a constant.
# Ratios are cv over OpenSSH, medians over runs in which the two take turns (the first one of a
# round alternates). XFER_RUNS (default 5), SHORT_RUNS (default 3) and SIZE_MIB (default 1024)
# set the work.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build-sshbench}"
xfer_runs="${XFER_RUNS:-5}"
short_runs="${SHORT_RUNS:-3}"
size=$((${SIZE_MIB:-1024} * 1024 * 1024))
source "$root/bench/lib.sh"
bench_need tunnel.sh /usr/sbin/sshd ssh ssh-keygen timeout python3
# CV_BIN and BENCH_BIN use ready binaries instead (for example to check this script quickly).
if [ -n "${CV_BIN:-}" ] && [ -n "${BENCH_BIN:-}" ]; then
  cv="$CV_BIN"
  bench="$BENCH_BIN"
else
  bench_build cv bench_tunnel
  cv="$build/cv"
  bench="$build/bench/bench_tunnel"
fi
cipher=chacha20-poly1305@openssh.com
bench_login_user "${SSH_BENCH_USER:-}"
bench_sandbox

accepts() {  # true once 127.0.0.1:$1 accepts connections
  timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
wait_port() {  # waits at most 20 s for 127.0.0.1:$1
  local i
  for ((i = 0; i < 200; i++)); do
    accepts "$1" && return 0
    sleep 0.1
  done
  echo "tunnel.sh: nothing listens on $1" >&2
  exit 1
}

start_sshd sshd "Ciphers $cipher" "MaxStartups 100:30:200" "MaxSessions 1000"
sshd_port=$port

ssh_cfg="$scratch/ssh_config"
cat > "$ssh_cfg" <<EOF
Host *
  User $user
  IdentityFile $scratch/id_ed25519
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $known
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  Ciphers $cipher
  ExitOnForwardFailure yes
  LogLevel ERROR
EOF

# The sink, the source and the echo server behind every tunnel, for at most an hour.
coproc server { exec "$bench" serve "$size" 3600; }
pids+=("$server_PID")
read -r sink source echo <&"${server[0]}"

p() { "$bench" freeport; }
cv_sink=$(p) cv_source=$(p) cv_echo=$(p) cv_socks=$(p)
ssh_sink=$(p) ssh_source=$(p) ssh_echo=$(p) ssh_socks=$(p)
tunnel_yaml() {  # id kind local [remote_port]
  printf '  - id: %s\n    host: t\n    kind: %s\n    local_port: %s\n' "$1" "$2" "$3"
  if [ -n "${4:-}" ]; then printf '    remote_host: 127.0.0.1\n    remote_port: %s\n' "$4"; fi
}
{
  echo "version: 1"
  echo "hosts:"
  printf '  - id: t\n    address: 127.0.0.1\n    identity: bench\n'
  printf '    endpoints:\n      - type: ssh\n        port: %s\n' "$sshd_port"
  echo "identities:"
  printf '  - id: bench\n    username: %s\n    key_path: %s\n' "$user" "$scratch/id_ed25519"
  echo "tunnels:"
  tunnel_yaml sink local "$cv_sink" "$sink"
  tunnel_yaml source local "$cv_source" "$source"
  tunnel_yaml echo local "$cv_echo" "$echo"
  tunnel_yaml socks dynamic "$cv_socks"
} > "$CORVANE_VAULT"

# start_bg NAME CMD...: starts a client in the background and records its PID in NAME_pid.
start_bg() {
  local name="$1"
  shift
  "$@" >"$scratch/$name.out" 2>&1 </dev/null &
  pids+=("$!")
  eval "${name}_pid=$!"
}

start_bg cvtun "$cv" tunnel up sink source socks
start_bg sshtun ssh -F "$ssh_cfg" -p "$sshd_port" -N -L "$ssh_sink:127.0.0.1:$sink" \
  -L "$ssh_source:127.0.0.1:$source" -D "127.0.0.1:$ssh_socks" 127.0.0.1
for port in "$cv_sink" "$cv_source" "$cv_socks" "$ssh_sink" "$ssh_source" "$ssh_socks"; do
  wait_port "$port"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# cpu_ticks PID: user + system CPU time the process has used so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# xfer FILE ARGS...: one transfer; appends its MiB/s to FILE and the CPU seconds the client
# process (cv or ssh) spent on it to FILE.cpu. Where both clients reach the same throughput, the
# machine's two cores are the limit and the CPU time shows which client needs less of them.
xfer() {
  local file="$1" out bytes rest mibs pid t0
  shift
  case "$file" in *.cv) pid=$cvtun_pid ;; *) pid=$sshtun_pid ;; esac
  t0=$(cpu_ticks "$pid")
  out="$("$bench" "$@")" || { echo "failed: bench_tunnel $*" >&2; exit 1; }
  read -r bytes rest mibs <<<"$out"
  [ "$bytes" = "$size" ] || { echo "short transfer: $out (bench_tunnel $*)" >&2; exit 1; }
  echo "$mibs" >> "$scratch/$file"
  awk -v a="$t0" -v b="$(cpu_ticks "$pid")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f\n", (b - a) / hz }' >> "$scratch/$file.cpu"
}
names=(lup.cv lup.ssh ldown.cv ldown.ssh dup.cv dup.ssh ddown.cv ddown.ssh short.cv short.ssh)
for name in "${names[@]}"; do : > "$scratch/$name"; : > "$scratch/$name.cpu"; done
round() {  # one transfer of each kind for cv (when $1 is cv) or ssh
  if [ "$1" = cv ]; then
    xfer lup.cv up "$cv_sink" "$size"
    xfer ldown.cv down "$cv_source" "$size"
    xfer dup.cv up "$cv_socks" "$size" "$sink"
    xfer ddown.cv down "$cv_socks" "$size" "$source"
  else
    xfer lup.ssh up "$ssh_sink" "$size"
    xfer ldown.ssh down "$ssh_source" "$size"
    xfer dup.ssh up "$ssh_socks" "$size" "$sink"
    xfer ddown.ssh down "$ssh_socks" "$size" "$source"
  fi
}
for ((i = 0; i < xfer_runs; i++)); do
  if ((i % 2 == 0)); then round cv; round ssh; else round ssh; round cv; fi
done
stop_pid "$cvtun_pid"
stop_pid "$sshtun_pid"

# One forward to the echo server per client, for the short connections and the open ones.
start_bg cvecho "$cv" tunnel up echo
start_bg sshecho ssh -F "$ssh_cfg" -p "$sshd_port" -N -L "$ssh_echo:127.0.0.1:$echo" 127.0.0.1
wait_port "$cv_echo"
wait_port "$ssh_echo"
for ((i = 0; i < short_runs; i++)); do
  if ((i % 2 == 0)); then
    "$bench" short "$cv_echo" 1000 >> "$scratch/short.cv"
    "$bench" short "$ssh_echo" 1000 >> "$scratch/short.ssh"
  else
    "$bench" short "$ssh_echo" 1000 >> "$scratch/short.ssh"
    "$bench" short "$cv_echo" 1000 >> "$scratch/short.cv"
  fi
done

status_of() {  # PID FIELD: a field of /proc/PID/status (VmRSS in kB, Threads)
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
# hold PORT PID NAME: 200 open connections through PORT; records the PID's RSS and threads
# before (idle) and while they are open.
hold() {
  local port="$1" pid="$2" name="$3" fifo="$scratch/$3.fifo" line
  eval "${name}_rss0=$(status_of "$pid" VmRSS) ${name}_thr0=$(status_of "$pid" Threads)"
  mkfifo "$fifo"
  : > "$scratch/$name.hold"
  "$bench" hold "$port" 200 < "$fifo" > "$scratch/$name.hold" &
  local hold_pid=$!
  exec 9>"$fifo"
  for ((i = 0; i < 600; i++)); do
    read -r line < "$scratch/$name.hold" 2>/dev/null || true
    [ "${line:-}" = ready ] && break
    sleep 0.1
  done
  [ "${line:-}" = ready ] || { echo "tunnel.sh: 200 connections through $port did not open" >&2; exit 1; }
  sleep 0.5
  eval "${name}_rss=$(status_of "$pid" VmRSS) ${name}_thr=$(status_of "$pid" Threads)"
  exec 9>&-
  wait "$hold_pid"
}
hold "$cv_echo" "$cvecho_pid" cvh
hold "$ssh_echo" "$sshecho_pid" sshh
stop_pid "$cvecho_pid"
stop_pid "$sshecho_pid"

row() { printf '%-44s %-8s %10s %10s %7s   %s\n' "$@"; }
mib=$((size / 1024 / 1024))
echo "cv tunnel up vs OpenSSH ($(ssh -V 2>&1 | cut -d, -f1)), cipher $cipher, one sshd on" \
  "loopback, login $user, load: $(cut -d' ' -f1-3 /proc/loadavg)"
row "" "" cv OpenSSH ratio goal
for pair in "lup:$mib MiB into a local forward" "ldown:$mib MiB out of a local forward" \
  "dup:$mib MiB into a dynamic tunnel" "ddown:$mib MiB out of a dynamic tunnel"; do
  key="${pair%%:*}"
  cm=$(median < "$scratch/$key.cv" | xargs printf '%.1f')
  sm=$(median < "$scratch/$key.ssh" | xargs printf '%.1f')
  row "${pair#*:} ($xfer_runs runs)" MiB/s "$cm" "$sm" "$(ratio "$cm" "$sm")" ">= 1.0"
  cc=$(median < "$scratch/$key.cv.cpu")
  sc=$(median < "$scratch/$key.ssh.cpu")
  row "  client CPU" seconds "$cc" "$sc" "$(ratio "$cc" "$sc")"
done
cs=$(median < "$scratch/short.cv")
ss=$(median < "$scratch/short.ssh")
row "1,000 short connections ($short_runs runs)" seconds "$(printf '%.2f' "$cs")" \
  "$(printf '%.2f' "$ss")" "$(ratio "$cs" "$ss")" "<= 1.0"
row "idle forward" "RSS kB" "$cvh_rss0" "$sshh_rss0" "$(ratio "$cvh_rss0" "$sshh_rss0")"
row "" threads "$cvh_thr0" "$sshh_thr0" ""
row "200 open connections" "RSS kB" "$cvh_rss" "$sshh_rss" "$(ratio "$cvh_rss" "$sshh_rss")" "<= 1.0"
row "" threads "$cvh_thr" "$sshh_thr" "" "bounded"
for name in "${names[@]}"; do
  echo "  each run, $name: $(tr '\n' ' ' < "$scratch/$name")"
done
