#!/usr/bin/env bash
# Times cv's crypto against the reference CLIs in one run, process for process:
#   (a) Argon2id with the vault key file's production parameters (64 MiB, 3 passes, lanes = the
#       processors, at most 4) against Debian's argon2 CLI; goal: ratio <= 1.05;
#   (b) decrypting a 50 MB age file with a passphrase (work factor 18) and with an X25519
#       identity, against Debian's age; goal: ratio <= 1.0.
# Ratios are cv's median time over the peer's, for wall time and for CPU time. Both sides must
# produce identical output before anything is timed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
runs="${RUNS:-10}"
for tool in argon2 age age-keygen script; do
  command -v "$tool" >/dev/null || { echo "crypto.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BENCH=ON -DCV_TESTS=OFF \
  -DCV_SANITIZE=OFF >/dev/null
ninja -C "$build" bench_crypto >/dev/null
bench="$build/bench/bench_crypto"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# Times the two commands alternately (which side goes first alternates too), so that load from
# other processes drifting over the run hits both alike. Prints "<cv wall> <peer wall> <wall
# ratio> <cv cpu> <peer cpu> <cpu ratio>": medians in seconds of wall time and of CPU time (user
# + system, children included); CPU time stays meaningful when the machine is busy. One untimed
# warm-up run each comes first.
timed() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time sh -c "$1" >/dev/null 2>&1; } 2>&1 ) || { echo "failed: $1" >&2; exit 1; }
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
compare() {
  local name="$1" cv_cmd="$2" peer_cmd="$3" i
  timed "$cv_cmd" >/dev/null
  timed "$peer_cmd" >/dev/null
  : > "$name.cv"
  : > "$name.peer"
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      timed "$cv_cmd" >> "$name.cv"
      timed "$peer_cmd" >> "$name.peer"
    else
      timed "$peer_cmd" >> "$name.peer"
      timed "$cv_cmd" >> "$name.cv"
    fi
  done
  local cw pw cc pc
  cw=$(cut -d' ' -f1 "$name.cv" | median)
  pw=$(cut -d' ' -f1 "$name.peer" | median)
  cc=$(cut -d' ' -f2 "$name.cv" | median)
  pc=$(cut -d' ' -f2 "$name.peer" | median)
  echo "$cw $pw $(awk -v a="$cw" -v b="$pw" 'BEGIN { printf "%.3f", a / b }')" \
    "$cc $pc $(awk -v a="$cc" -v b="$pc" 'BEGIN { printf "%.3f", a / b }')"
}
report() {  # label goal "cv-wall peer-wall ratio cv-cpu peer-cpu ratio"
  read -r cw pw rw cc pc rc <<<"$3"
  awk -v l="$1" -v g="$2" -v cw="$cw" -v pw="$pw" -v rw="$rw" -v cc="$cc" -v pc="$pc" -v rc="$rc" \
    'BEGIN { printf "%-34s wall cv %7.0f ms peer %7.0f ms ratio %.3f | cpu cv %7.0f ms peer %7.0f ms ratio %.3f (goal <= %s)\n", l, cw * 1000, pw * 1000, rw, cc * 1000, pc * 1000, rc, g }'
}

# (a) Argon2id, production parameters of the vault key file.
lanes=$(nproc)
if [ "$lanes" -gt 4 ]; then lanes=4; fi
printf %s 'bench passphrase' > pw
salt=0123456789abcdef
ours=$("$bench" argon2 "$salt" 3 65536 "$lanes" < pw)
theirs=$(argon2 "$salt" -id -t 3 -k 65536 -p "$lanes" -l 32 -r < pw)
[ "$ours" = "$theirs" ] || { echo "argon2 outputs differ: $ours vs $theirs" >&2; exit 1; }
argon2_result=$(compare argon2 "$bench argon2 $salt 3 65536 $lanes < pw" \
  "argon2 $salt -id -t 3 -k 65536 -p $lanes -l 32 -r < pw")

# (b) age decryption of 50 MB.
head -c 52428800 /dev/urandom > plain
age-keygen -o key.txt 2>/dev/null
age -r "$(age-keygen -y key.txt)" -o x25519.age plain
pass='bench passphrase for age'
# age reads passphrases only from a terminal: script(1) gives it one and types stdin into it.
# cv's side runs through the same wrapper so both pay the same overhead.
printf '%s\n%s\n' "$pass" "$pass" | script -qec "age -p -o scrypt.age plain" /dev/null >/dev/null
grep -q '^-> scrypt .* 18$' <(head -c 200 scrypt.age) || { echo "age did not write work factor 18" >&2; exit 1; }
cat > cv-scrypt.sh <<EOS
printf '%s\n' '$pass' | script -qec "$bench decrypt -p -o out.cv scrypt.age" /dev/null >/dev/null
EOS
cat > age-scrypt.sh <<EOS
printf '%s\n' '$pass' | script -qec "age -d -o out.age scrypt.age" /dev/null >/dev/null
EOS
"$bench" decrypt -i key.txt -o out.cv x25519.age && cmp -s plain out.cv
sh cv-scrypt.sh && cmp -s plain out.cv
sh age-scrypt.sh && cmp -s plain out.age
x25519_result=$(compare x25519 "$bench decrypt -i key.txt -o out.cv x25519.age" \
  "age -d -i key.txt -o out.age x25519.age")
scrypt_result=$(compare scrypt "sh cv-scrypt.sh" "sh age-scrypt.sh")

echo "cv crypto vs reference CLIs ($runs alternating runs each, medians, lanes=$lanes, load: $(cut -d' ' -f1-3 /proc/loadavg))"
report "argon2id 64 MiB, t=3, p=$lanes" 1.05 "$argon2_result"
report "age decrypt 50 MB, X25519" 1.0 "$x25519_result"
report "age decrypt 50 MB, scrypt logN 18" 1.0 "$scrypt_result"
