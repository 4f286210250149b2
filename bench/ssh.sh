#!/usr/bin/env bash
# Times cv's SSH client against OpenSSH's ssh in one run, over the same throwaway sshd instances on
# 127.0.0.1 (started here as the current user, with their own host keys and configuration, and
# stopped by PID on exit):
#   (a) `cv exec HOST true` against `ssh ... HOST true`; goal: wall-time ratio <= 1.10;
#   (b) the same through one jump host (a vault jump reference against `ssh -J`); goal <= 1.10;
#   (c) 64 MiB through one direct-tcpip stream of one connection, each way, between a loopback
#       sink/source and sshx (Dial + DialTcp, in bench_ssh) or `ssh -W`; goal: throughput ratio
#       >= 0.9. Transfers are checked byte for byte and timed where they arrive, from the first
#       byte to end of stream, so connection setup is left out for both;
#   (d) the same transfers by cv with 1,000 session channels opened first and left idle on the
#       connection, against cv with none; goal: throughput within 10 % (an idle channel must
#       cost nothing while another one works).
# Both clients use the same ed25519 key, the same known_hosts file and no agent; neither prompts.
# Each side negotiates with its defaults (printed); (a) and (b) are also shown against OpenSSH
# restricted to cv's key exchange. Ratios are cv over OpenSSH: median wall time (and the client
# processes' CPU time) for (a) and (b), median MiB/s for (c). The clients take turns run by run,
# and which goes first rotates, so load drifting over the run hits them alike.
# RUNS (default 31) and XFER_RUNS (default 11) set the number of runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build-sshbench}"
runs="${RUNS:-31}"
xfer_runs="${XFER_RUNS:-11}"
size=$((64 * 1024 * 1024))
source "$root/bench/lib.sh"
bench_need ssh.sh /usr/sbin/sshd ssh ssh-keygen timeout python3
bench_build cv bench_ssh
cv="$build/cv"
bench="$build/bench/bench_ssh"
bench_login_user "${SSH_BENCH_USER:-}"
# Both clients live in this sandbox: cv finds its vault and ~/.ssh/known_hosts through it, ssh
# gets every path from its configuration file.
bench_sandbox

idle=1000
start_sshd target "MaxStartups 100:30:200" "MaxSessions $((idle + 10))"
target_port=$port
start_sshd jump "MaxStartups 100:30:200"
jump_port=$port

# The OpenSSH side's settings, in a file because `ssh -J` passes only -F on to the jump hop's ssh.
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
  LogLevel ERROR
EOF

vault_host() {  # id port [jump]
  printf '  - id: %s\n    address: 127.0.0.1\n    identity: bench\n' "$1"
  printf '    endpoints:\n      - type: ssh\n        port: %s\n' "$2"
  if [ -n "${3:-}" ]; then printf '    jump: %s\n' "$3"; fi
}
write_vault() {
  {
    echo "version: 1"
    echo "hosts:"
    vault_host direct "$target_port"
    vault_host jumphost "$jump_port"
    vault_host viajump "$target_port" jumphost
    if [ -n "${probe_port:-}" ]; then vault_host probe "$probe_port"; fi
    echo "identities:"
    printf '  - id: bench\n    username: %s\n    key_path: %s\n' "$user" "$scratch/id_ed25519"
  } > "$CORVANE_VAULT"
}
write_vault

# What each client negotiates, read from the log of a verbose sshd that shares the target's host
# key and sees one connection from each.
start_sshd probe "LogLevel DEBUG1" "HostKey $scratch/target/host_key"
probe_port=$port
write_vault
negotiated() {  # the kex, host key and cipher of the log's last connection
  local log="$scratch/probe/log" k h c
  k=$(grep -o 'kex: algorithm: [^ ]*' "$log" | tail -1 | cut -d' ' -f3)
  h=$(grep -o 'kex: host key algorithm: [^ ]*' "$log" | tail -1 | cut -d' ' -f5)
  c=$(grep -o 'kex: client->server cipher: [^ ]* MAC: [^ ]*' "$log" | tail -1 | cut -d' ' -f4,6)
  echo "kex $k, host key $h, cipher ${c% *} (mac ${c#* })"
}
# (The verbose sshd's session process logs to the client's standard error.)
"$cv" exec probe true 2>/dev/null
cv_algos="$(negotiated)"
: > "$scratch/probe/log"
ssh -F "$ssh_cfg" -p "$probe_port" 127.0.0.1 true 2>/dev/null
ssh_algos="$(negotiated)"
stop_pid "$probe_pid"

# Checks that both clients reach every host before anything is timed.
[ "$("$cv" exec direct echo ok)" = ok ] || { echo "cv exec direct failed" >&2; exit 1; }
[ "$("$cv" exec viajump echo ok)" = ok ] || { echo "cv exec viajump failed" >&2; exit 1; }
[ "$(ssh -F "$ssh_cfg" -p "$target_port" 127.0.0.1 echo ok)" = ok ]
[ "$(ssh -F "$ssh_cfg" -J "127.0.0.1:$jump_port" -p "$target_port" 127.0.0.1 echo ok)" = ok ]

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Children's CPU seconds so far (user + system) from the shell's own `times`, written to a file:
# in a command substitution the counters would be a fresh subshell's.
cpu_of() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}
# timed FILE CMD...: runs CMD once and appends "<wall s> <cpu s>" to FILE.
timed() {
  local file="$1" t0 t1
  shift
  times > "$scratch/times.0"
  t0=$EPOCHREALTIME
  if ! "$@" >/dev/null 2>"$scratch/last.err" </dev/null; then
    echo "failed: $*" >&2
    cat "$scratch/last.err" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  times > "$scratch/times.1"
  awk -v a="$t0" -v b="$t1" -v c="$(cpu_of "$scratch/times.0")" -v d="$(cpu_of "$scratch/times.1")" \
    'BEGIN { printf "%.6f %.3f\n", b - a, d - c }' >> "$file"
}
# compare NAME CMD...: one untimed warm-up each, then $runs rounds running every command once,
# the first one of a round moving on by one each round. Prints each command's median wall and CPU
# seconds, "<wall> <cpu>" pairs in the order given.
compare() {
  local name="$1" i j k n out=""
  shift
  local cmds=("$@")
  n=${#cmds[@]}
  for ((j = 0; j < n; j++)); do
    timed "$scratch/warm" ${cmds[j]}
    : > "$scratch/$name.$j"
  done
  for ((i = 0; i < runs; i++)); do
    for ((k = 0; k < n; k++)); do
      j=$(((i + k) % n))
      timed "$scratch/$name.$j" ${cmds[j]}
    done
  done
  for ((j = 0; j < n; j++)); do
    out+="$(cut -d' ' -f1 "$scratch/$name.$j" | median) $(cut -d' ' -f2 "$scratch/$name.$j" | median) "
  done
  echo "$out"
}

# The same OpenSSH settings with cv's key exchange, for a like-for-like figure: OpenSSH prefers
# the post-quantum sntrup761x25519 exchange, which libssh 0.10 does not have and which costs
# noticeably more processor time.
ssh_cfg_kex="$scratch/ssh_config_kex"
{ cat "$ssh_cfg"; echo "  KexAlgorithms curve25519-sha256"; } > "$ssh_cfg_kex"

direct=$(compare direct "$cv exec direct true" "ssh -F $ssh_cfg -p $target_port 127.0.0.1 true" \
  "ssh -F $ssh_cfg_kex -p $target_port 127.0.0.1 true")
jumped=$(compare jump "$cv exec viajump true" \
  "ssh -F $ssh_cfg -J 127.0.0.1:$jump_port -p $target_port 127.0.0.1 true" \
  "ssh -F $ssh_cfg_kex -J 127.0.0.1:$jump_port -p $target_port 127.0.0.1 true")

# Transfers: the sink/source serves one connection at a time for at most 15 minutes.
coproc server { exec "$bench" serve "$size" 900; }
pids+=("$server_PID")
read -r sink_port source_port <&"${server[0]}"
# xfer NAME CMD: runs CMD (a pipeline in a string) and appends its MiB/s to $scratch/NAME and the
# CPU seconds of its client processes (connection setup included) to $scratch/NAME.cpu.
xfer() {
  local out bytes rest mibs
  times > "$scratch/times.0"
  out="$(bash -c "$2" 2>"$scratch/last.err")" || { echo "failed: $2" >&2; cat "$scratch/last.err" >&2; exit 1; }
  times > "$scratch/times.1"
  read -r bytes rest mibs <<<"$out"
  [ "$bytes" = "$size" ] || { echo "short transfer: $out ($2)" >&2; exit 1; }
  echo "$mibs" >> "$scratch/$1"
  awk -v c="$(cpu_of "$scratch/times.0")" -v d="$(cpu_of "$scratch/times.1")" \
    'BEGIN { printf "%.3f\n", d - c }' >> "$scratch/$1.cpu"
}
cv_up="$bench up 127.0.0.1 $target_port $user $scratch/id_ed25519 $sink_port $size"
ssh_up="$bench gen $size | ssh -F $ssh_cfg -W 127.0.0.1:$sink_port -p $target_port 127.0.0.1"
cv_down="$bench down 127.0.0.1 $target_port $user $scratch/id_ed25519 $source_port $size"
ssh_down="ssh -F $ssh_cfg -W 127.0.0.1:$source_port -p $target_port 127.0.0.1 </dev/null | $bench count $size"
names="up.cv up.ssh down.cv down.ssh up.idle down.idle"
for name in $names; do : > "$scratch/$name"; : > "$scratch/$name.cpu"; done
for ((i = 0; i < xfer_runs; i++)); do
  if ((i % 2 == 0)); then
    xfer up.cv "$cv_up"; xfer up.ssh "$ssh_up"; xfer down.cv "$cv_down"; xfer down.ssh "$ssh_down"
    xfer up.idle "$cv_up $idle"; xfer down.idle "$cv_down $idle"
  else
    xfer up.idle "$cv_up $idle"; xfer down.idle "$cv_down $idle"
    xfer up.ssh "$ssh_up"; xfer up.cv "$cv_up"; xfer down.ssh "$ssh_down"; xfer down.cv "$cv_down"
  fi
done

ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
row() { printf '%-34s %-6s %10s %10s %7s   %s\n' "$@"; }
echo "cv vs OpenSSH over loopback, one sshd per host ($(ssh -V 2>&1 | cut -d, -f1);" \
  "libssh $(pkg-config --modversion libssh 2>/dev/null || echo '?')), login $user," \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "negotiated by cv:      $cv_algos"
echo "negotiated by OpenSSH: $ssh_algos"
row "" "" cv OpenSSH ratio goal
for what in direct jumped; do
  read -r cw cc sw sc kw kc <<<"${!what}"
  label="exec true, direct"
  if [ "$what" = jumped ]; then label="exec true, one jump host"; fi
  row "$label ($runs runs)" wall "$(ms "$cw")" "$(ms "$sw")" "$(ratio "$cw" "$sw")" "<= 1.10"
  row "" cpu "$(ms "$cc")" "$(ms "$sc")" "$(ratio "$cc" "$sc")" "client processes"
  row "  OpenSSH with curve25519-sha256" wall "$(ms "$cw")" "$(ms "$kw")" "$(ratio "$cw" "$kw")" \
    "like for like"
  row "" cpu "$(ms "$cc")" "$(ms "$kc")" "$(ratio "$cc" "$kc")"
done
# xfer_rows LABEL A B GOAL CPU_NOTE: the throughput and CPU rows comparing runs A and B.
xfer_rows() {
  local am bm ac bc
  am=$(median < "$scratch/$2" | xargs printf '%.1f')
  bm=$(median < "$scratch/$3" | xargs printf '%.1f')
  row "$1" MiB/s "$am" "$bm" "$(ratio "$am" "$bm")" "$4"
  ac=$(median < "$scratch/$2.cpu")
  bc=$(median < "$scratch/$3.cpu")
  row "" cpu "$(ms "$ac")" "$(ms "$bc")" "$(ratio "$ac" "$bc")" "$5"
}
xfer_rows "64 MiB client -> sink ($xfer_runs runs)" up.cv up.ssh ">= 0.9" \
  "client processes, setup included"
xfer_rows "64 MiB source -> client ($xfer_runs runs)" down.cv down.ssh ">= 0.9" \
  "client processes, setup included"
xfer_rows "  $idle idle channels, client -> sink" up.idle up.cv "0.9-1.1 (vs cv alone)" \
  "cv's process, setup included"
xfer_rows "  $idle idle channels, source -> client" down.idle down.cv "0.9-1.1 (vs cv alone)" \
  "cv's process, setup included"
for name in $names; do
  echo "  MiB/s of each run, $name: $(tr '\n' ' ' < "$scratch/$name")"
done
