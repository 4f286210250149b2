#!/usr/bin/env bash
# Installs every Debian package cv needs to build, run and test. Idempotent: when everything is
# present it does nothing, otherwise it refreshes the package lists once and installs what is
# missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-14 libclang-rt-14-dev clang-format
  clang-tidy
  # libraries
  libfmt-dev libyaml-cpp-dev nlohmann-json3-dev libsodium-dev libargon2-dev libssh-dev
  libcurl4-openssl-dev libtermkey-dev libutf8proc-dev zlib1g-dev libyaml-dev
  # the sync server: storage engines, HTTP and TLS
  libsqlite3-dev libpq-dev libcpp-httplib-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssh-server openssh-client age argon2 tmux
  hyperfine procps pssh time curl postgresql sqlite3 openssl
  # bench/syncd.sh: the HTTP layer measured beside cpp-httplib
  libmicrohttpd-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
