#!/usr/bin/env bash
# Starts the simulated cloud and the agent of the test build (its endpoints
# are on 127.0.0.1), from a scratch working directory with a generated
# configuration. Ctrl-C stops both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/run"
mkdir -p "$dir/config" "$dir/cloud"
if [ ! -f "$dir/config/default.yml" ]; then
  cat >"$dir/config/default.yml" <<YAML
agent_id: "dev-agent"
agent_secret: "dev-secret"
http_port: 8523
YAML
  chmod 600 "$dir/config/default.yml"
fi

rm -f "$dir/cloud/ca.pem"
(cd "$top/tests/e2e" && exec /usr/bin/python3 -m cloud --dir "$dir/cloud") &
cloud_pid=$!
agent_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  kill "$cloud_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "Stopped the agent and the simulated cloud."
}
trap stop INT TERM EXIT

for _ in $(seq 1 100); do [ -s "$dir/cloud/ca.pem" ] && break; sleep 0.1; done
[ -s "$dir/cloud/ca.pem" ] || { echo "The simulated cloud did not start" >&2; exit 1; }

echo "Agent working directory: $dir (Ctrl-C stops the agent and the simulated cloud)"
echo "Launcher page: http://127.0.0.1:8523/ (the http_port of $dir/config/default.yml)"
cd "$dir"
VELQUOR_ASSETS_DIR="${VELQUOR_ASSETS_DIR:-$dir/assets}" SSL_CERT_FILE="$dir/cloud/ca.pem" LOG_FILTER_LEVEL="${LOG_FILTER_LEVEL:-info}" "$top/build/test/agent" start &
agent_pid=$!
wait "$agent_pid" || true
