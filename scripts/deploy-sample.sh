#!/usr/bin/env bash
# Sends the agent that `make run` started a sample deployment, or a stop,
# start or remove of the sample program, through the simulated cloud.
#   scripts/deploy-sample.sh [deploy|stop|start|remove|clean]
# deploy: a local registry (started once, on a free port) gets a program image
# built from the test image, the simulated cloud serves a small ZIP bundle,
# and the agent receives one "deploy:advise" for the program "velquor-sample".
# clean: removes the sample container and directory and stops the registry.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
run=${VQ_RUN_DIR:-$top/run}
action=${1:-deploy}
program=velquor-sample
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

settings="$top/build/test/generated/build_settings.hpp"
base_url=$(sed -n 's/.*kApiBaseUrl = "\(.*\)";/\1/p' "$settings" 2>/dev/null || true)
base_url=${VQ_API_BASE_URL:-${base_url:-https://127.0.0.1:47443}}

if [ "$action" = clean ]; then
  $sudo docker rm -f "$program" >/dev/null 2>&1 || true
  $sudo rm -rf "/opt/velquor/programs/$program" "/opt/velquor/programs/log_positions/$program.json"
  if [ -f "$run/registry/pid" ]; then kill "$(cat "$run/registry/pid")" 2>/dev/null || true; rm -f "$run/registry/pid"; fi
  echo "Removed the sample program and stopped its registry."
  exit 0
fi

[ -s "$run/cloud/ca.pem" ] && [ -f "$run/config/default.yml" ] ||
  { echo "Start the agent first: make run (in another terminal)" >&2; exit 1; }
agent_id=$(sed -n 's/^agent_id:[[:space:]]*//p' "$run/config/default.yml" | tr -d "\"'" | tr -d '[:space:]')
mkdir -p "$run/cloud/inbox" "$run/sample"

# One command for the agent, dropped into the simulator's inbox.
send() {  # command JSON, extra members JSON
  local file="$run/sample/request.json"
  /usr/bin/python3 - "$file" "commands-$agent_id" "$1" "${2:-{\}}" <<'PY'
import json, sys
path, topic, command, extra = sys.argv[1:]
request = {"topic": topic, "command": json.loads(command)}
request.update(json.loads(extra))
with open(path, "w") as f:
    json.dump(request, f)
PY
  mv "$file" "$run/cloud/inbox/$(date +%s%N).json"
}

case "$action" in
  stop|start|remove)
    send "{\"type\":\"request:$action-program\",\"data\":{\"programId\":\"$program\"}}"
    echo "Sent request:$action-program for $program; watch the agent's log."
    exit 0 ;;
  deploy) ;;
  *) echo "usage: $0 [deploy|stop|start|remove|clean]" >&2; exit 2 ;;
esac

# The registry: reused while it answers.
mkdir -p "$run/registry"
port=$(cat "$run/registry/port" 2>/dev/null || true)
if [ -z "$port" ] || ! curl -sf "http://127.0.0.1:$port/v2/" >/dev/null; then
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$run/registry/config.yml" <<YAML
version: 0.1
storage:
  filesystem:
    rootdirectory: $run/registry/data
http:
  addr: 127.0.0.1:$port
log:
  level: error
YAML
  nohup docker-registry serve "$run/registry/config.yml" >"$run/registry/log" 2>&1 &
  echo $! >"$run/registry/pid"
  echo "$port" >"$run/registry/port"
  for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$port/v2/" >/dev/null && break; sleep 0.2; done
fi
registry="127.0.0.1:$port"
image="velquor-sample/hello:1"

# The program image: the test image, run from the bundle's directory.
if ! curl -sf "http://$registry/v2/velquor-sample/hello/manifests/1" >/dev/null; then
  scratch=$($sudo docker create vqr-test/busybox:latest)
  $sudo docker commit --change 'WORKDIR /usr/src/app' --change 'CMD ["sh", "./run.sh"]' "$scratch" "$registry/$image" >/dev/null
  $sudo docker rm "$scratch" >/dev/null
  $sudo docker push "$registry/$image" >/dev/null
  $sudo docker rmi "$registry/$image" >/dev/null
fi

# The bundle: a script that greets every 5 seconds.
/usr/bin/python3 - "$run/sample/bundle.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("run.sh", "trap 'exit 0' TERM\nn=0\nwhile true; do\n  n=$((n + 1))\n"
                         "  echo \"$GREETING ($n)\"\n  sleep 5\ndone\n")
    z.writestr("README.txt", "The Velquor sample program.\n")
PY
$sudo mkdir -p /opt/velquor/programs

build="sample-$(date +%s)"
manifest=$(cat <<JSON
{"type": "deploy:advise", "data": {
  "deviceName": "sample-device", "buildId": "$build",
  "registry": {"host": "$registry", "username": "sample", "password": "sample"},
  "program": {"id": "$program", "name": "Velquor sample", "bundleUrl": "$base_url/bundles/$program.zip",
              "imageName": "$image", "environmentVariables": {"GREETING": "Hello from the Velquor sample program"}},
  "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": null, "appIcon": null}}}
JSON
)
send "$manifest" "{\"programs\": [{\"id\": \"$program\", \"name\": \"Velquor sample\"}], \"grants\": [\"$program\"], \"bundles\": {\"$program.zip\": \"$run/sample/bundle.zip\"}}"
echo "Sent deploy:advise for $program (build $build). Then:"
echo "  docker ps --filter name=$program        # the running container"
echo "  docker logs -f $program                 # its greetings"
echo "  $0 stop | start | remove | clean"
