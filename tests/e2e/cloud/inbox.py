"""A drop box for the standalone simulator (`make run`): every JSON file put
into <dir>/inbox is read once, applied and removed. It lets a newcomer send
commands to the running agent from another terminal (scripts/deploy-sample.sh).

A file holds:
    {"topic": "commands-<agent id>",          # where the command goes
     "command": {"type": ..., "data": ...},   # the decoded command payload
     "programs": [...],                       # optional: the device's programs from now on
     "grants": ["<program id>", ...],         # optional: log channels granted from now on
     "bundles": {"<name>.zip": "<path>"}}     # optional: served at /bundles/<name>.zip
"""

import json
import os
import threading

from .answers import Answer


def apply(cloud, request: dict):
    if "programs" in request:
        cloud.rest.set_programs(request["programs"])
    if "grants" in request:
        cloud.rest.set_grants([cloud.log_channel_grant(pid) for pid in request["grants"]])
    for name, path in (request.get("bundles") or {}).items():
        with open(path, "rb") as f:
            cloud.rest.set_default(("GET", f"/bundles/{name}"), Answer.raw(f.read(), 200))
    if request.get("command") is not None:
        return cloud.ms.publish(request["topic"], request["command"])
    return None


def watch_inbox(cloud, directory: str, done: threading.Event, period: float = 0.5):
    """Applies inbox files in name order until `done` is set (own thread)."""
    os.makedirs(directory, exist_ok=True)

    def loop():
        while not done.wait(period):
            for name in sorted(os.listdir(directory)):
                if not name.endswith(".json"):
                    continue
                path = os.path.join(directory, name)
                try:
                    with open(path) as f:
                        request = json.load(f)
                    mid = apply(cloud, request)
                    command = request.get("command") or {}
                    print(f"Simulated cloud: sent {command.get('type', 'nothing')} (message {mid})", flush=True)
                except Exception as e:  # a bad file must not stop the simulator
                    print(f"Simulated cloud: could not apply {name}: {e}", flush=True)
                finally:
                    try:
                        os.remove(path)
                    except OSError:
                        pass

    t = threading.Thread(target=loop, name="inbox", daemon=True)
    t.start()
    return t
