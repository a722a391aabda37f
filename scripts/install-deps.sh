#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Zandor need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make python3
  clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev
  libboost-filesystem1.81-dev libboost-program-options1.81-dev libboost-log1.81-dev
  libboost-locale1.81-dev libboost-regex1.81-dev libboost-thread1.81-dev
  libboost-date-time1.81-dev libboost-iostreams1.81-dev libboost-system1.81-dev
  libicu-dev libminizip-dev zlib1g-dev libcrypto++-dev nlohmann-json3-dev rapidjson-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  unzip zip libxml2-utils
  # end-to-end, browser and load tests of the server
  curl chromium wrk nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
