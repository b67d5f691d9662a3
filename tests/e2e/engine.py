"""A few calls to the real Docker Engine over its Unix socket, for tests that
need containers the way a deployment leaves them (named by program id, with
the launcher labels)."""

from __future__ import annotations

import http.client
import json
import os
import socket
import uuid

SOCKET = "/var/run/docker.sock"
TEST_IMAGE = "vqr-test/busybox:latest"


class UnixConnection(http.client.HTTPConnection):
    """HTTP/1.1 to the Engine's Unix socket."""

    def __init__(self, path: str = SOCKET, timeout: float = 60):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def call(method: str, path: str, body=None, socket_path: str = SOCKET):
    conn = UnixConnection(socket_path)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        res = conn.getresponse()
        data = res.read()
        return res.status, (json.loads(data) if data else None)
    finally:
        conn.close()


def available() -> bool:
    try:
        return call("GET", "/_ping")[0] == 200
    except OSError:
        return False


def unique_name(prefix: str = "vqr-web") -> str:
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def run_container(name: str, labels: dict, start: bool = True) -> str:
    """Creates (and starts) a long-sleeping container of the test image."""
    status, body = call("POST", f"/containers/create?name={name}", {
        "Image": TEST_IMAGE, "Cmd": ["sleep", "600"], "Labels": labels,
        "HostConfig": {"NetworkMode": "host"},
    })
    assert status == 201, (status, body)
    if start:
        status, body = call("POST", f"/containers/{name}/start")
        assert status in (204, 304), (status, body)
    return body["Id"] if body and "Id" in body else name


def remove_container(name: str):
    call("DELETE", f"/containers/{name}?force=true")


def app_labels(url: str, visible: str, name: str | None = None, icon: str | None = None) -> dict:
    labels = {"vqr.app.appUrl": url, "vqr.app.isVisible": visible}
    if name is not None:
        labels["vqr.app.appName"] = name
    if icon is not None:
        labels["vqr.app.appIcon"] = icon
    return labels


if __name__ == "__main__":
    print(available(), os.getpid())
