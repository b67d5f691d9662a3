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
  dpkg-dev systemd procps
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm for the browser tests; a Node installed another way is kept.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser tests, from its lock file; it drives the
# system's Chromium and never downloads a browser.
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser/node_modules/.package-lock.json" ] || [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
