# Set-up shared by the benchmarks that compare cv with OpenSSH over throwaway sshd instances.
# Sourced, not run. Expects $root (the repository) and $build (the optimised tree) to be set.

# bench_need NAME TOOL...: stops with a message naming the first missing tool.
bench_need() {
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
  done
}

# bench_build TARGET...: the optimised tree (benchmark programs on, tests off), these targets only.
bench_build() {
  local built
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BENCH=ON -DCV_TESTS=OFF \
    -DCV_SANITIZE=OFF >/dev/null
  if ! built="$(ninja -C "$build" "$@" 2>&1)"; then
    echo "$built" >&2
    exit 1
  fi
}

# bench_login_user OVERRIDE: sets $user, the account both clients log into. sshd runs the login
# shell's startup files before a command, and root's on these machines take about half a second
# (a pyenv set-up), which would swamp the difference between the clients. So as root it is the SSH
# tests' account (a /bin/sh login, made here as their harness makes it when it is missing), unless
# OVERRIDE names one.
bench_login_user() {
  user="${1:-}"
  [ -n "$user" ] && return 0
  user="$(id -un)"
  if [ "$(id -u)" -eq 0 ]; then
    user=cvsshtest
    mkdir -p /run/cv-sshtest
    chmod 700 /run/cv-sshtest
    # '*' rather than useradd's locked '!': sshd without PAM turns a locked account away even
    # with a valid key.
    flock /run/cv-sshtest/lock \
      sh -c "getent passwd $user >/dev/null || useradd -m -s /bin/sh -p '*' $user"
  fi
}

# bench_sandbox: $scratch (removed on exit, after every pid in $pids is stopped), HOME and cv's
# files inside it, the client key $scratch/id_ed25519 and the known_hosts file $known that both
# clients use.
bench_sandbox() {
  scratch="$(mktemp -d)"
  chmod 755 "$scratch"  # sshd reads the authorized keys in here as the login user
  pids=()
  trap bench_cleanup EXIT
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
  export CORVANE_VAULT="$scratch/vault.yaml" CORVANE_SECRETS="$scratch/secrets.age"
  unset SSH_AUTH_SOCK CORVANE_PASSPHRASE SSH_AGENT_PID
  mkdir -p "$HOME/.ssh" "$XDG_CONFIG_HOME"
  chmod 700 "$HOME/.ssh"
  known="$HOME/.ssh/known_hosts"
  ssh-keygen -q -t ed25519 -N '' -C bench -f "$scratch/id_ed25519"
  # Privilege separation needs this directory when sshd runs as root.
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
}

bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}

# stop_pid PID: stops one process started here and drops it from $pids.
stop_pid() {
  local pid="$1" i
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for i in "${!pids[@]}"; do
    [ "${pids[$i]}" = "$pid" ] && unset 'pids[i]'
  done
  pids=("${pids[@]}")
}

freeport() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

banner() {  # true once 127.0.0.1:$1 answers with an SSH banner
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -c 7 <&3" 2>/dev/null | grep -q '^SSH-2.0'
}

# start_sshd NAME [LINE...]: an sshd on a free loopback port that lets the client key in, with
# each LINE put first in its configuration (so that it wins over the defaults; a "HostKey FILE"
# line replaces the key made here). Sets $port and ${NAME}_pid, adds the pid to $pids and the
# host key to $known under [127.0.0.1]:port.
start_sshd() {
  local name="$1" dir="$scratch/$1" key="" line attempt pid i
  shift
  mkdir -p "$dir"
  for line in "$@"; do
    [[ "$line" == "HostKey "* ]] && key="${line#HostKey }"
  done
  if [ -z "$key" ]; then
    key="$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$key"
    set -- "$@" "HostKey $key"
  fi
  cp "$scratch/id_ed25519.pub" "$dir/authorized_keys"
  for attempt in 1 2 3 4 5; do
    port="$(freeport)"
    {
      printf '%s\n' "$@"
      cat <<EOF
ListenAddress 127.0.0.1:$port
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
Subsystem sftp internal-sftp
PrintMotd no
PrintLastLog no
LogLevel ERROR
EOF
    } > "$dir/sshd_config"
    : > "$dir/log"
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>>"$dir/log" &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 100; i++)); do
      if banner "$port"; then
        echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$key.pub")" >> "$known"
        printf -v "${name}_pid" '%s' "$pid"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$pid"
    grep -q 'Address already in use' "$dir/log" || break
  done
  echo "$(basename "$0"): sshd $name did not start:" >&2
  cat "$dir/log" >&2
  exit 1
}

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
