#!/usr/bin/env bash
# Starts the agent of the test build from a scratch working directory with a
# generated configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/run"
mkdir -p "$dir/config"
if [ ! -f "$dir/config/default.yml" ]; then
  cat >"$dir/config/default.yml" <<YAML
agent_id: "dev-agent"
agent_secret: "dev-secret"
http_port: 8523
YAML
  chmod 600 "$dir/config/default.yml"
fi
cd "$dir"
echo "Agent working directory: $dir (Ctrl-C stops it)"
exec env LOG_FILTER_LEVEL="${LOG_FILTER_LEVEL:-info}" "$top/build/test/agent" start
