"""A small client of the real Docker Engine on its Unix socket, for tests that
create the containers the agent's deployment would create: named by the
program id, with the deployment's labels, on the host network, from the test
image."""
import json
import os
import struct
import time
import urllib.parse
import uuid
from typing import Optional

from engine import UnixConnection

SOCKET = "/var/run/docker.sock"
TEST_IMAGE = "vqr-test/busybox:latest"
LOG_POSITIONS_DIR = "/opt/velquor/programs/log_positions"


class EngineError(Exception):
    def __init__(self, status: int, body: bytes):
        super().__init__(f"Docker Engine answered {status}: {body[:300]!r}")
        self.status = status


def unique_program_id(prefix: str = "vqrlog") -> str:
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def deployment_labels(name: str) -> dict:
    return {"vqr.app.isVisible": "false", "vqr.app.appUrl": "none",
            "vqr.app.appIcon": "none", "vqr.app.appName": name}


class Engine:
    def __init__(self, path: str = SOCKET):
        self.path = path
        self.created = []

    def request(self, method: str, path: str, query: Optional[dict] = None, body=None,
                timeout: float = 60) -> bytes:
        target = path + ("?" + urllib.parse.urlencode(query) if query else "")
        conn = UnixConnection(self.path, timeout)
        try:
            headers = {}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            conn.request(method, target, body=data, headers=headers)
            resp = conn.getresponse()
            out = resp.read()
            if resp.status >= 400:
                raise EngineError(resp.status, out)
            return out
        finally:
            conn.close()

    def json(self, method: str, path: str, **kw):
        out = self.request(method, path, **kw)
        return json.loads(out) if out else None

    # ---- containers ----

    def create_program_container(self, program_id: str, script: str, *, name: str = "Program",
                                 restart: Optional[dict] = None, start: bool = True) -> str:
        host = {"NetworkMode": "host"}
        if restart:
            host["RestartPolicy"] = restart
        body = {"Image": TEST_IMAGE, "Cmd": ["sh", "-c", script], "Labels": deployment_labels(name),
                "HostConfig": host}
        self.created.append(program_id)
        answer = self.json("POST", "/containers/create", query={"name": program_id}, body=body)
        if start:
            self.start(program_id)
        return answer["Id"]

    def start(self, name: str):
        self.request("POST", f"/containers/{name}/start")

    def stop(self, name: str, t: int = 0):
        self.request("POST", f"/containers/{name}/stop", query={"t": t})

    def remove(self, name: str):
        try:
            self.request("DELETE", f"/containers/{name}", query={"force": "true", "v": "true"})
        except EngineError as e:
            if e.status != 404:
                raise

    def inspect(self, name: str) -> dict:
        return self.json("GET", f"/containers/{name}/json")

    def summary(self, name: str) -> dict:
        filters = json.dumps({"name": [f"^/{name}$"]})
        found = self.json("GET", "/containers/json", query={"all": "true", "filters": filters})
        assert len(found) == 1, found
        return found[0]

    def exec(self, name: str, script: str):
        """Runs a shell script in the container and waits for it to end."""
        e = self.json("POST", f"/containers/{name}/exec",
                      body={"Cmd": ["sh", "-c", script], "AttachStdout": False, "AttachStderr": False})
        self.request("POST", f"/exec/{e['Id']}/start", body={"Detach": True})
        deadline = time.time() + 30
        while time.time() < deadline:
            if not self.json("GET", f"/exec/{e['Id']}/json")["Running"]:
                return
            time.sleep(0.05)
        raise AssertionError("exec did not end")

    def emit(self, name: str, lines):
        """Lines written to the container's standard output, as its own output."""
        script = "".join(f"echo {json.dumps(line)} > /proc/1/fd/1\n" for line in lines)
        self.exec(name, script)

    def logs(self, name: str) -> list:
        """(time text, text) of every output line so far, text with its line end."""
        raw = self.request("GET", f"/containers/{name}/logs",
                           query={"stdout": "true", "stderr": "true", "timestamps": "true"})
        out = []
        i = 0
        while i + 8 <= len(raw):
            stream, size = raw[i], struct.unpack(">I", raw[i + 4:i + 8])[0]
            data = raw[i + 8:i + 8 + size].decode("utf-8", "replace")
            i += 8 + size
            if stream in (1, 2):
                t, _, text = data.partition(" ")
                out.append((t, text))
        return out

    def wait_for_logs(self, name: str, count: int, timeout: float = 30) -> list:
        deadline = time.time() + timeout
        while True:
            lines = self.logs(name)
            if len(lines) >= count:
                return lines
            if time.time() > deadline:
                raise AssertionError(f"{name} printed {len(lines)} of {count} lines")
            time.sleep(0.1)

    def wait_state(self, name: str, predicate, timeout: float = 30) -> dict:
        deadline = time.time() + timeout
        while True:
            state = self.inspect(name)["State"]
            if predicate(state):
                return state
            if time.time() > deadline:
                raise AssertionError(f"{name}: state {state}")
            time.sleep(0.1)

    def cleanup(self):
        for name in self.created:
            self.remove(name)
            try:
                os.unlink(os.path.join(LOG_POSITIONS_DIR, name + ".json"))
            except FileNotFoundError:
                pass
        self.created = []


def position_path(program_id: str) -> str:
    return os.path.join(LOG_POSITIONS_DIR, program_id + ".json")


def rfc3339_nanos(text: str) -> int:
    """Nanoseconds since the epoch of the Engine's UTC time text."""
    import calendar
    assert text.endswith("Z"), text
    main, _, frac = text[:-1].partition(".")
    secs = calendar.timegm(time.strptime(main, "%Y-%m-%dT%H:%M:%S"))
    return secs * 1_000_000_000 + int((frac + "000000000")[:9])
