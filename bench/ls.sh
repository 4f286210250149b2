#!/usr/bin/env bash
# Times `cv ls --json` on a realistic vault of 5,000 hosts (groups two deep, shared and own
# identities, tags, jump hosts, environments), plain and sealed, against OpenSSH resolving one
# host's settings from an ssh_config of the same 5,000 hosts (`ssh -G`), the closest thing
# OpenSSH does. Release build in its own directory; hyperfine does the timing.
#
#   bench/ls.sh [hosts]        (default 5000; set CV_BENCH_BUILD to use another build directory)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CV_BENCH_BUILD:-$root/build-bench}"
hosts="${1:-5000}"
command -v hyperfine >/dev/null || { echo "ls.sh: hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BENCH=ON -DCV_TESTS=OFF \
  -DCV_SANITIZE=OFF >/dev/null
ninja -C "$build" cv >/dev/null
cv="$build/cv"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/plain" "$scratch/sealed" "$scratch/home"

# The vault and an ssh_config holding each host's effective settings. 25 regions, each a root
# group (identity, jump host, environment) with four child groups; one bastion per region.
awk -v hosts="$hosts" -v vault="$scratch/plain/vault.yaml" -v sshcfg="$scratch/ssh_config" '
function stamp(i) { return sprintf("2024-%02d-%02dT%02d:%02d:%02d.%09dZ", i % 12 + 1, i % 28 + 1, i % 24, i % 60, (i * 7) % 60, i * 7919 % 1000000000) }
function addr(i) { return sprintf("10.%d.%d.%d", int(i / 65536) % 256, int(i / 256) % 256, i % 256) }
BEGIN {
  regions = 25; identities = 50
  split("web db cache batch", kinds, " ")
  split("prod staging dev", stages, " ")
  print "version: 1" > vault
  print "updated_at: " stamp(0) > vault
  print "groups:" > vault
  for (r = 0; r < regions; r++) {
    printf "    - id: r%d\n      name: Region %d\n      identity: id-%d\n      jump: bastion-%d\n", r, r, r, r > vault
    printf "      env:\n          REGION: eu-%d\n          TZ: UTC\n      updated_at: %s\n", r, stamp(r) > vault
    for (k = 1; k <= 4; k++) {
      printf "    - id: r%d-%s\n      name: Region %d %s\n      parent: r%d\n", r, kinds[k], r, kinds[k], r > vault
      printf "      env:\n          TIER: %s\n      updated_at: %s\n", kinds[k], stamp(r * 4 + k) > vault
    }
  }
  print "hosts:" > vault
  for (i = 0; i < hosts; i++) {
    if (i < regions) {
      id = "bastion-" i; group = ""; kind = ""
      printf "    - id: %s\n      address: bastion%d.example.net\n      label: Bastion %d\n", id, i, i > vault
      printf "      tags:\n          - bastion\n      endpoints:\n          - type: ssh\n            port: 2222\n" > vault
      printf "      identity: id-%d\n      updated_at: %s\n", identities - 1 - i, stamp(i) > vault
      user[id] = "user" (identities - 1 - i); key[id] = "~/.ssh/id_" (identities - 1 - i)
      printf "Host %s\n  HostName bastion%d.example.net\n  User %s\n  Port 2222\n  IdentityFile %s\n\n", id, i, user[id], key[id] > sshcfg
      continue
    }
    r = i % regions; k = int(i / regions) % 4 + 1
    id = sprintf("%s-%05d", kinds[k], i)
    printf "    - id: %s\n      address: %s\n      label: %s %s %d\n      group: r%d-%s\n", id, addr(i), stages[i % 3 + 1], kinds[k], i, r, kinds[k] > vault
    printf "      tags:\n          - %s\n          - %s\n          - rack-%d\n", stages[i % 3 + 1], kinds[k], i % 40 > vault
    port = i % 9 == 0 ? 2200 : 22
    printf "      endpoints:\n          - type: ssh\n            port: %d\n", port > vault
    ident = "id-" r; jump = "bastion-" r
    if (i % 7 == 0) { ident = "id-" (25 + i % 24); printf "      identity: %s\n", ident > vault }
    if (i % 11 == 0) { jump = "bastion-" ((r + 1) % regions); printf "      jump: %s\n", jump > vault }
    if (i % 5 == 0) printf "      env:\n          APP: svc-%d\n          LANG: C.UTF-8\n", i > vault
    if (i % 13 == 0) printf "      agent_forwarding: true\n" > vault
    printf "      updated_at: %s\n", stamp(i) > vault
    split(ident, parts, "-")
    printf "Host %s\n  HostName %s\n  User user%d\n  Port %d\n  IdentityFile ~/.ssh/id_%d\n  ProxyJump %s\n", id, addr(i), parts[2], port, parts[2], jump > sshcfg
    if (i % 13 == 0) printf "  ForwardAgent yes\n" > sshcfg
    if (i % 5 == 0) printf "  SetEnv APP=svc-%d LANG=C.UTF-8\n", i > sshcfg
    printf "\n" > sshcfg
  }
  print "identities:" > vault
  for (n = 0; n < identities; n++) {
    printf "    - id: id-%d\n      name: Login %d\n      username: user%d\n      key_path: ~/.ssh/id_%d\n", n, n, n, n > vault
    if (n % 3 == 0) printf "      password_ref: pw_id-%d\n", n > vault
    printf "      updated_at: %s\n", stamp(n) > vault
  }
  print "snippets:" > vault
  for (n = 0; n < 20; n++) printf "    - id: snip-%d\n      name: Snippet %d\n      command: uptime; df -h /var/%d\n", n, n, n > vault
}'

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" CORVANE_PASSPHRASE="bench passphrase"
unset CORVANE_SECRETS CORVANE_SYNC_DIR CORVANE_SYNC_SERVER

# The sealed copy, made by cv itself; both vaults must list the same hosts.
cp "$scratch/plain/vault.yaml" "$scratch/sealed/vault.yaml"
CORVANE_VAULT="$scratch/sealed/vault.yaml" "$cv" encrypt >/dev/null
CORVANE_VAULT="$scratch/plain/vault.yaml" "$cv" ls --json >"$scratch/plain.json"
CORVANE_VAULT="$scratch/sealed/vault.yaml" "$cv" ls --json >"$scratch/sealed.json"
cmp -s "$scratch/plain.json" "$scratch/sealed.json" || { echo "ls.sh: sealed listing differs" >&2; exit 1; }
listed="$(grep -c '"id":' "$scratch/plain.json")"
[ "$listed" -eq "$hosts" ] || { echo "ls.sh: listed $listed hosts, want $hosts" >&2; exit 1; }
last="$(awk '/^Host /{h=$2} END{print h}' "$scratch/ssh_config")"
ssh -F "$scratch/ssh_config" -G "$last" 2>/dev/null | grep -q '^proxyjump bastion-' ||
  { echo "ls.sh: ssh -G did not resolve $last" >&2; exit 1; }

# Median wall time and mean processor time (user + system) of a command, in ms; the arguments
# after the name and the number of runs go to hyperfine.
measure() {
  local name="$1" runs="$2"
  shift 2
  hyperfine --warmup 3 --runs "$runs" --export-csv "$scratch/$name.csv" "$@" >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%.1f %.1f\n", $4 * 1000, ($5 + $6) * 1000 }' "$scratch/$name.csv"
}
read -r plain_wall plain_cpu < <(CORVANE_VAULT="$scratch/plain/vault.yaml" measure plain 30 -N "$cv ls --json")
read -r sealed_wall sealed_cpu < <(CORVANE_VAULT="$scratch/sealed/vault.yaml" measure sealed 15 -N "$cv ls --json")
read -r ssh_wall ssh_cpu < <(measure ssh 30 -N "ssh -F $scratch/ssh_config -G $last")
# What unsealing costs on its own: the argon2 CLI with the key file's parameters.
read -r memory passes lanes < <(sed -n 's/.*"\(memory\|time\|threads\)": \([0-9]*\).*/\2/p' \
  "$scratch/sealed/vault.key" | paste -sd' ')
kib_log2="$(awk -v m="$memory" 'BEGIN { print int(log(m) / log(2) + 0.5) }')"
printf 'bench passphrase' >"$scratch/pass"
# (through a shell, whose own start hyperfine subtracts, for the input redirection)
read -r kdf_wall kdf_cpu < <(measure kdf 15 \
  "argon2 saltsaltsaltsalt -id -t $passes -m $kib_log2 -p $lanes -l 32 -r <$scratch/pass")

echo "machine: $(nproc) cores,$(uptime | sed 's/.*load average/ load average/')"
printf "vault: %d hosts, %d bytes; ssh_config: %d bytes\n" "$hosts" \
  "$(wc -c <"$scratch/plain/vault.yaml")" "$(wc -c <"$scratch/ssh_config")"
printf "cv ls --json, plain:   median wall %7.1f ms, mean cpu %7.1f ms (goal < 200 ms)\n" "$plain_wall" "$plain_cpu"
printf "cv ls --json, sealed:  median wall %7.1f ms, mean cpu %7.1f ms (one Argon2id derivation more)\n" "$sealed_wall" "$sealed_cpu"
printf "ssh -G (one host):     median wall %7.1f ms, mean cpu %7.1f ms\n" "$ssh_wall" "$ssh_cpu"
printf "argon2 CLI (%d KiB, t=%d, p=%d): median wall %7.1f ms, mean cpu %7.1f ms\n" "$memory" \
  "$passes" "$lanes" "$kdf_wall" "$kdf_cpu"
awk -v a="$plain_wall" -v b="$ssh_wall" -v c="$plain_cpu" -v d="$ssh_cpu" \
  'BEGIN { printf "ratio cv ls --json (all %s hosts resolved) / ssh -G (one host): wall %.2f, cpu %.2f\n", "'"$hosts"'", a / b, c / d }'
awk -v s="$sealed_wall" -v p="$plain_wall" -v k="$kdf_wall" \
  'BEGIN { printf "sealed - plain: %.1f ms wall; ratio to the argon2 CLI: %.2f\n", s - p, (s - p) / k }'

# An imported vault: every host has an identity of its own, as `cv import` makes from an
# ssh_config with User and IdentityFile per host. Import and listing must stay linear in the
# number of hosts: 20,000 hosts may take at most 4.4 times as long as 5,000.
imported() {
  local n="$1" dir="$scratch/imported-$1"
  mkdir -p "$dir"
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
    printf "Host node-%05d\n  HostName 10.%d.%d.%d\n  User user%d\n  Port %d\n  IdentityFile ~/.ssh/id_%d\n\n",
      i, int(i / 65536) % 256, int(i / 256) % 256, i % 256, i % 97, 22 + i % 3, i % 50 }' >"$dir/ssh_config"
  CORVANE_VAULT="$dir/vault.yaml" "$cv" import --file "$dir/ssh_config" >/dev/null
  read -r import_wall _ < <(CORVANE_VAULT="$dir/vault.yaml" measure "import-$n" 5 \
    --prepare "rm -f $dir/vault.yaml" -N "$cv import --file $dir/ssh_config")
  read -r ls_wall _ < <(CORVANE_VAULT="$dir/vault.yaml" measure "imported-ls-$n" 10 -N "$cv ls --json")
  listed="$(CORVANE_VAULT="$dir/vault.yaml" "$cv" ls --json | grep -c '"identity": "id_')"
  [ "$listed" -eq "$n" ] || { echo "ls.sh: imported vault lists $listed own identities, want $n" >&2; exit 1; }
  echo "$import_wall $ls_wall"
}
read -r import5 ls5 < <(imported 5000)
read -r import20 ls20 < <(imported 20000)
printf "imported vault (own identity per host), cv import:   5,000 %7.1f ms, 20,000 %7.1f ms, ratio %.2f (goal <= 4.4)\n" \
  "$import5" "$import20" "$(awk -v a="$import20" -v b="$import5" 'BEGIN { print a / b }')"
printf "imported vault (own identity per host), cv ls --json: 5,000 %7.1f ms, 20,000 %7.1f ms, ratio %.2f (goal <= 4.4)\n" \
  "$ls5" "$ls20" "$(awk -v a="$ls20" -v b="$ls5" 'BEGIN { print a / b }')"
