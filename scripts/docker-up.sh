#!/usr/bin/env bash
# Makes sure a Docker Engine answers on /var/run/docker.sock and that the local
# test image exists. No registry on the internet is reachable: the test image is
# a busybox root file system imported with `docker import`.
set -euo pipefail

sock=/var/run/docker.sock
image=vqr-test/busybox:latest
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

ping() { $sudo curl -sf --max-time 2 --unix-socket "$sock" http://docker/_ping >/dev/null 2>&1; }

# On machines whose root bounding set lacks capabilities, runc refuses every
# privileged container; the Engine then runs them through scripts/vq-runc, which
# drops only the capabilities the machine cannot grant. Elsewhere the Engine is
# started unchanged.
wrapper=/usr/local/sbin/vq-runc
runtime_opts=""
bnd=$(awk '/^CapBnd:/ {print $2}' /proc/self/status)
last_cap=$(cat /proc/sys/kernel/cap_last_cap 2>/dev/null || echo 40)
if [ $(( (16#$bnd + 1) >> (last_cap + 1) )) -ne 1 ]; then
  $sudo install -m 0755 "$(dirname "$0")/vq-runc" "$wrapper"
  runtime_opts="--add-runtime vq-runc=$wrapper --default-runtime vq-runc"
fi

if ! ping; then
  echo "Starting dockerd"
  # No bridge and no firewall changes: the agent's containers use the host network.
  $sudo sh -c "nohup dockerd --bridge=none --iptables=false --ip6tables=false $runtime_opts >/var/log/vq-dockerd.log 2>&1 &"
  for _ in $(seq 1 60); do ping && break; sleep 1; done
  ping || { echo "dockerd did not come up; see /var/log/vq-dockerd.log" >&2; tail -20 /var/log/vq-dockerd.log >&2 || true; exit 1; }
fi

if [ -n "$runtime_opts" ] && [ "$($sudo docker info --format '{{.DefaultRuntime}}' 2>/dev/null)" != vq-runc ]; then
  echo "warning: the running Engine was started without scripts/vq-runc; privileged containers will not start (stop dockerd and run this script again)" >&2
fi

if ! $sudo docker image inspect "$image" >/dev/null 2>&1; then
  root=$(mktemp -d)
  mkdir -p "$root/bin" "$root/tmp" "$root/etc"
  cp /bin/busybox "$root/bin/busybox"
  for applet in sh echo sleep cat ls env printf date true false; do ln -s busybox "$root/bin/$applet"; done
  tar -C "$root" -c . | $sudo docker import --change 'CMD ["/bin/sh"]' - "$image" >/dev/null
  rm -rf "$root"
  echo "Built $image"
fi
