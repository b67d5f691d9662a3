#!/usr/bin/env bash
# Checks the Debian packages that `make package` builds (build/packages/<arch>):
# their control fields and file lists, the systemd unit, the agent where the
# update script and the unit look for it, and what the maintainer scripts do
# to a configuration, by installing the native package into a scratch root
# with dpkg (the host's own packages are not touched).
#
#   tests/package/check.sh [PACKAGES_DIR] [ARMHF_SYSROOT]
#
# Runs as root (dpkg --root); needs dpkg-dev (dpkg-shlibdeps), systemd
# (systemd-analyze) and qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=$(realpath "${1:-build/packages}")
sysroot=$(realpath "${2:-build/armhf-sysroot}")
native=$(dpkg --print-architecture)
version=$(sed -n 's/^project(velquor_agent VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

preset_key() { jq -r --arg p "$1" '.configurePresets[] | select(.name == $p) | .cacheVariables.VQ_UPDATE_PUBLIC_KEY // ""' CMakePresets.json; }
production_key=$(preset_key default)
test_key=$(preset_key test)
[ -n "$test_key" ] || { echo "FAIL: no update key in the test preset" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() { [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"; }

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT

deb_of() {
  local deb="$packages/$1/velquor-agent_${version}_$1.deb"
  [ -f "$deb" ] || { echo "FAIL: no package $deb" >&2; exit 1; }
  echo "$deb"
}

# What every package depends on besides the libraries: the Engine, and the
# commands the agent (ip, sudo wg-quick, sysctl, systemd-run) and the update
# script (curl, jq, openssl, flock, awk) run.
tool_depends=(
  "docker.io | docker-ce" "wireguard-tools" "sudo" "iproute2" "procps" "systemd" "ca-certificates"
  "curl" "jq" "openssl" "util-linux" "mawk | awk"
)

# One Depends entry a line, blanks around the commas removed.
depends_of() { dpkg-deb -f "$1" Depends | sed 's/, */\n/g'; }

check_package() {
  local arch=$1 deb=$2 entry
  echo "== $(basename "$deb")"

  check_eq "$arch Package" "$(dpkg-deb -f "$deb" Package)" velquor-agent
  check_eq "$arch Version" "$(dpkg-deb -f "$deb" Version)" "$version"
  check_eq "$arch Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$arch: no Maintainer"
  local depends
  depends=$(depends_of "$deb")
  for entry in "${tool_depends[@]}"; do
    grep -qxF -- "$entry" <<<"$depends" || fail "$arch Depends lacks '$entry': $depends"
  done

  # The file list: path, then mode and owner. Nothing else, and no file under
  # config/: the device's configuration is never a package file.
  local list
  list=$(dpkg-deb -c "$deb" | awk '{ print $6, $1, $2 }' | sort)
  local expected
  expected=$(sort <<'EOF'
./lib/ drwxr-xr-x root/root
./lib/systemd/ drwxr-xr-x root/root
./lib/systemd/system/ drwxr-xr-x root/root
./lib/systemd/system/velquor.service -rw-r--r-- root/root
./opt/ drwxr-xr-x root/root
./opt/velquor/ drwxr-xr-x root/root
./opt/velquor/agent/ drwxr-xr-x root/root
./opt/velquor/agent/agent -rwxr-xr-x root/root
./opt/velquor/agent/config/ drwx------ root/root
./opt/velquor/agent/default.yml.template -rw-r--r-- root/root
./opt/velquor/programs/ drwxr-xr-x root/root
EOF
)
  [ "$list" = "$expected" ] || fail "$arch file list differs (< expected, > packaged):
$(diff <(echo "$expected") <(echo "$list") | grep "^[<>]")"

  # Maintainer scripts, and no conffiles (dpkg would then own the configuration).
  local control="$scratch/control-$arch"
  dpkg-deb -e "$deb" "$control"
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$arch: no executable $script"
    cmp -s "$control/$script" "packaging/$script" || fail "$arch: $script is not packaging/$script"
  done
  [ ! -e "$control/conffiles" ] || fail "$arch: the package declares conffiles: $(cat "$control/conffiles")"

  local root="$scratch/root-$arch"
  dpkg-deb -x "$deb" "$root"
  local agent="$root/opt/velquor/agent/agent"
  local machine
  machine=$(readelf -h "$agent" | sed -n 's/^ *Machine: *//p')
  case "$arch" in
    amd64) check_eq "$arch agent machine" "$machine" "Advanced Micro Devices X86-64" ;;
    armhf) check_eq "$arch agent machine" "$machine" "ARM" ;;
  esac
  # The production cloud and the update key of the default preset, not the
  # test preset's, and no debug sections on the device.
  for text in "https://api.velquor.io" "wss://stream.velquor.io/ws/v2/consumer/persistent/velquor/agents" \
    "wss://stream.velquor.io/ws/v2/producer/persistent/velquor/agents" \
    "https://updates.velquor.io" "https://api.ecr.{region}.amazonaws.com" $production_key; do
    grep -aqF -- "$text" "$agent" || fail "$arch agent lacks the production setting $text"
  done
  if grep -aqE 'https://127\.0\.0\.1|wss://127\.0\.0\.1' "$agent"; then fail "$arch agent names the simulated cloud"; fi
  if grep -aqF -- "$test_key" "$agent"; then fail "$arch agent trusts the test update key"; fi
  if readelf -S "$agent" | grep -q '\.debug_info'; then fail "$arch agent is not stripped"; fi
}

amd64_deb=$(deb_of "$native")
armhf_deb=$(deb_of armhf)
check_package "$native" "$amd64_deb"
check_package armhf "$armhf_deb"

# The library dependencies, one list for both architectures: exactly the
# packages dpkg-shlibdeps finds for the native agent, each at least at the
# version it asks for; and the armhf agent needs the same libraries. The
# loader's name differs by architecture, and whether libm is asked for apart
# from libc depends on the architecture's run-time; both come with libc6.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^(ld-linux.*|libm\.so\.6)$' | sort; }
check_eq "armhf agent's libraries" "$(needed "$scratch/root-armhf/opt/velquor/agent/agent" | tr '\n' ' ')" \
  "$(needed "$scratch/root-$native/opt/velquor/agent/agent" | tr '\n' ' ')"
mkdir -p "$scratch/shlibs/debian"
printf 'Source: velquor-agent\n\nPackage: velquor-agent\nArchitecture: any\n' >"$scratch/shlibs/debian/control"
shlibs=$(cd "$scratch/shlibs" && dpkg-shlibdeps -O "$scratch/root-$native/opt/velquor/agent/agent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p' | sed 's/, */\n/g')
[ -n "$shlibs" ] || fail "dpkg-shlibdeps found no libraries"
for deb in "$amd64_deb" "$armhf_deb"; do
  depends=$(depends_of "$deb")
  check_eq "$(basename "$deb") library packages" "$(grep -E '^(lib|zlib1g)' <<<"$depends" | awk '{ print $1 }' | sort | tr '\n' ' ')" \
    "$(awk '{ print $1 }' <<<"$shlibs" | sort | tr '\n' ' ')"
  while read -r name op wanted; do
    declared=$(awk -v n="$name" '$1 == n { print $3 }' <<<"$depends" | tr -d ')')
    [ "$op" = "(>=" ] || continue
    if [ -z "$declared" ] || ! dpkg --compare-versions "$declared" ge "${wanted%)}"; then
      fail "$(basename "$deb"): $name needs (>= ${wanted%)}), declared: '${declared}'"
    fi
  done <<<"$shlibs"
done

# Every dependency exists in Debian and the machine that runs `make test`
# (Debian 12 with its packages) satisfies them all: apt resolves the
# installation without an error.
if ! out=$(apt-get install -s -q "$amd64_deb" 2>&1); then
  fail "apt cannot resolve the package's dependencies: $out"
fi

# The agent where the update script and the unit look for it: it runs and
# reports the package's version on its first line, which the update script
# compares; the armhf one under emulation.
root="$scratch/root-$native"
[ -f "$root/opt/velquor/agent/agent" ] && [ -x "$root/opt/velquor/agent/agent" ] || fail "no executable agent at /opt/velquor/agent/agent"
check_eq "agent version" "$("$root/opt/velquor/agent/agent" version | head -n 1)" "$version"
check_eq "armhf agent version" "$(qemu-arm-static -L "$sysroot" "$scratch/root-armhf/opt/velquor/agent/agent" version | head -n 1)" "$version"
[ -f "$root/lib/systemd/system/velquor.service" ] || fail "no unit at /lib/systemd/system/velquor.service"
[ -d "$root/opt/velquor/programs" ] || fail "no /opt/velquor/programs"
check_eq "config directory mode" "$(stat -c '%a %U' "$root/opt/velquor/agent/config")" "700 root"

# The unit: systemd's own checks against the unpacked tree (the ExecStart
# executable must exist there), with the system's units beside it for the
# targets it names; any complaint counts, not only a failing status. Then the
# settings the update script and the device rely on.
mkdir -p "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/system"
if ! out=$(systemd-analyze verify --root="$root" /lib/systemd/system/velquor.service 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
unit="$root/lib/systemd/system/velquor.service"
for line in "ExecStart=/opt/velquor/agent/agent start" "WorkingDirectory=/opt/velquor/agent" "Restart=always" \
  "Wants=network-online.target docker.service" "After=network-online.target docker.service" \
  "WantedBy=multi-user.target"; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks '$line'"
done

# The maintainer scripts against a configuration: dpkg installs the native
# package into a scratch root, running the scripts there (DPKG_ROOT).
inst="$scratch/inst"
dpkg_root() {
  dpkg --root="$inst" --force-script-chrootless --force-depends --force-unsafe-io "$@" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }
}
fresh_root() {
  rm -rf "$inst"
  mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates" "$inst/etc/systemd/system/multi-user.target.wants"
  : >"$inst/var/lib/dpkg/status"
}
config="$inst/opt/velquor/agent/config/default.yml"

# A first installation writes the template as the configuration, owner only.
fresh_root
dpkg_root -i "$amd64_deb"
check_eq "new configuration" "$(stat -c '%a %U' "$config" 2>&1)" "600 root"
cmp -s "$config" packaging/default.yml.template || fail "the new configuration is not the template"
# The device's identity survives a reinstallation and an upgrade's scripts.
printf 'agent_id: "dev-1"\nagent_secret: "s3cret"\nnoise_private_key: "00"\n' >"$config"
cp -p "$config" "$scratch/identity"
dpkg_root -i "$amd64_deb"
cmp -s "$config" "$scratch/identity" || fail "reinstalling changed the configuration"
check_eq "kept configuration mode" "$(stat -c '%a' "$config")" "600"
# Removal keeps it; purge takes it and the enablement, and leaves the programs.
dpkg_root -r velquor-agent
cmp -s "$config" "$scratch/identity" || fail "removal changed the configuration"
[ ! -e "$inst/opt/velquor/agent/agent" ] || fail "removal left the agent"
dpkg_root -i "$amd64_deb"
ln -s /lib/systemd/system/velquor.service "$inst/etc/systemd/system/multi-user.target.wants/velquor.service"
mkdir -p "$inst/opt/velquor/programs/p1" && echo bundle >"$inst/opt/velquor/programs/p1/file"
dpkg_root -P velquor-agent
[ ! -e "$config" ] || fail "purge left the configuration"
[ ! -L "$inst/etc/systemd/system/multi-user.target.wants/velquor.service" ] || fail "purge left the service enabled"
[ -f "$inst/opt/velquor/programs/p1/file" ] || fail "purge removed a program's files"

# A configuration that was there before the package (an agent installed by
# hand) is kept as it is; its directory becomes owner only.
fresh_root
mkdir -p "$inst/opt/velquor/agent/config"
chmod 0755 "$inst/opt/velquor/agent/config"
cp -p "$scratch/identity" "$config"
dpkg_root -i "$amd64_deb"
cmp -s "$config" "$scratch/identity" || fail "installing over a hand-made configuration changed it"
check_eq "existing config directory mode" "$(stat -c '%a' "$inst/opt/velquor/agent/config")" "700"

if [ "$failures" -ne 0 ]; then
  echo "package checks: $failures failed" >&2
  exit 1
fi
echo "package checks passed"
