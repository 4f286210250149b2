#!/usr/bin/env bash
# The terminal interface's benchmark:
#   (a) bench_tui: the host browser on 10,000 hosts (filter keystroke, frame) and the run results
#       of 500 hosts with 100 output lines each, scrolled and redrawn; goal: each frame under
#       16 ms of CPU;
#   (b) the file browser listing a remote directory of 10,000 entries (bench_sftp_list: connect,
#       start SFTP, read and sort the directory, draw the frame) against OpenSSH's sftp doing
#       `ls -1` of the same directory, over one throwaway sshd on 127.0.0.1 (started here, stopped
#       by PID on exit); both include connecting; goal: cv <= 1.0x OpenSSH. Taking turns, RUNS
#       (default 11) rounds, medians.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build-bench}"
runs="${RUNS:-11}"
source "$root/bench/lib.sh"
bench_need tui.sh /usr/sbin/sshd sftp ssh-keygen timeout python3
bench_build bench_tui bench_sftp_list

echo "== (a) host browser and run results"
"$build/bench/bench_tui" 10000 20

user="$(id -un)"
bench_sandbox
start_sshd sshd

cat > "$CORVANE_VAULT" <<YAML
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
YAML
ssh_cfg="$scratch/ssh_config"
cat > "$ssh_cfg" <<CFG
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
CFG

dir="$scratch/listing"
mkdir -p "$dir"
(cd "$dir" && for ((i = 0; i < 10000; i++)); do : > "entry-$i.log"; done)
echo "ls -1 $dir" > "$scratch/batch"

# Both must list every entry, checked once outside the timing.
cv_count="$("$build/bench/bench_sftp_list" bench "$dir" | cut -d' ' -f1)"
ssh_count="$(sftp -q -F "$ssh_cfg" -b "$scratch/batch" 127.0.0.1 | grep -c 'entry-')"
[ "$cv_count" = 10000 ] && [ "$ssh_count" = 10000 ] || {
  echo "tui.sh: listings differ: cv $cv_count, sftp $ssh_count" >&2
  exit 1
}

timed() {  # timed FILE CMD...: CMD once, its wall seconds appended to FILE
  local file="$1" t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" >/dev/null </dev/null
  t1=$EPOCHREALTIME
  echo "$t1 - $t0" | bc -l >> "$file"
}
: > "$scratch/t.cv"
: > "$scratch/t.ssh"
for ((r = 0; r < runs; r++)); do
  if ((r % 2 == 0)); then
    timed "$scratch/t.cv" "$build/bench/bench_sftp_list" bench "$dir"
    timed "$scratch/t.ssh" sftp -q -F "$ssh_cfg" -b "$scratch/batch" 127.0.0.1
  else
    timed "$scratch/t.ssh" sftp -q -F "$ssh_cfg" -b "$scratch/batch" 127.0.0.1
    timed "$scratch/t.cv" "$build/bench/bench_sftp_list" bench "$dir"
  fi
done
cv_s="$(median < "$scratch/t.cv")"
ssh_s="$(median < "$scratch/t.ssh")"
echo "== (b) listing 10,000 remote entries, median of $runs (connect included)"
printf 'cv file browser: %.3f s   OpenSSH sftp ls -1: %.3f s   ratio cv/OpenSSH: %.2f (goal <= 1.0)\n' \
  "$cv_s" "$ssh_s" "$(echo "$cv_s / $ssh_s" | bc -l)"
