#!/usr/bin/env bash
# Installs the Debian packages the agent and its tests need; quick when they are all there.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libarchive-dev libcli11-dev libfmt-dev libgtest-dev
  python3 python3-pytest python3-aiohttp python3-cryptography
  docker.io docker-registry apache2-utils busybox-static iproute2 curl ca-certificates jq
  clang libclang-rt-14-dev zstd
  wireguard-tools wireguard-go sudo openssl util-linux
  crossbuild-essential-armhf qemu-user-static
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
