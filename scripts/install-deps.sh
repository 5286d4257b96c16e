#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building and testing
# korvane needs. Run as root; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git dpkg-dev
  libssl-dev openssl libjansson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev python3 python3-cryptography
  valgrind clang libclang-rt-14-dev
  iproute2 iputils-ping nftables conntrack
  mosquitto mosquitto-clients
  stun-server
  wireguard-go wireguard-tools iperf3
  g++-mingw-w64-x86-64-posix wine wine64 wixl msitools
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
