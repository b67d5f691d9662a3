#!/usr/bin/env bash
# Assembles the armhf sysroot the cross-build compiles and links against, and
# the tests run on under qemu-arm-static: Debian's armhf packages of the
# agent's libraries and everything they depend on, unpacked into a directory.
#
# apt runs with its own state (its own package lists, an empty "installed"
# list, its own download cache), so the host's packages and its apt
# configuration stay as they are; nothing is installed into the host.
#
#   scripts/armhf-sysroot.sh [DIR]     (default: build/armhf-sysroot)
#
# Quick when DIR is complete for the current package list.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=$(realpath -m "${1:-build/armhf-sysroot}")

packages=(
  libc6-dev libstdc++-12-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libarchive-dev libcli11-dev libfmt-dev libgtest-dev
)

stamp="$dest/.complete"
want="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi

apt_dir="$dest.apt"
rm -rf "$dest"
mkdir -p "$dest" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/cache"
: >"$apt_dir/status"

apt_opts=(
  -o APT::Architecture=armhf
  -o APT::Architectures::=armhf
  -o Dir::State="$apt_dir"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir/cache"
  -o Dir::Cache::archives="$apt_dir/archives"
  -o Debug::NoLocking=true
  -o APT::Sandbox::User=root
  -o APT::Install-Recommends=false
  -o Acquire::Retries=3
)

echo "armhf sysroot: fetching package lists"
apt-get -q "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log"; exit 1; }
# With an empty "installed" list apt resolves the whole dependency closure.
echo "armhf sysroot: downloading ${packages[*]} and their dependencies"
apt-get -q -y "${apt_opts[@]}" install --download-only "${packages[@]}" >"$apt_dir/download.log" 2>&1 ||
  { cat "$apt_dir/download.log"; exit 1; }

for deb in "$apt_dir"/archives/*.deb; do
  dpkg-deb -x "$deb" "$dest"
done

# Absolute symbolic links inside the tree point into the host; make them
# relative so they stay inside the sysroot (the linker and qemu follow them).
find "$dest" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dest$target")" "$link"
done

echo "$want" >"$stamp"
echo "armhf sysroot ready in $dest ($(find "$apt_dir/archives" -name '*.deb' | wc -l) packages)"
