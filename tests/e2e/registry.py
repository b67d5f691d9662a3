"""A real registry for pull tests: Debian's docker-registry on 127.0.0.1 with
an htpasswd file, and the few Engine API calls that fill it (import, tag,
push with X-Registry-Auth, remove)."""

from __future__ import annotations

import base64
import http.client
import http.server
import io
import json
import os
import re
import secrets
import socket
import subprocess
import tarfile
import threading
import time
import urllib.parse
import urllib.request

from engine import UnixConnection

DOCKER_SOCKET = "/var/run/docker.sock"


def engine(method: str, path: str, query: dict | None = None, body: bytes | None = None,
           headers: dict | None = None) -> tuple[int, bytes]:
    """One Engine API request; returns (status, whole body)."""
    target = path + ("?" + urllib.parse.urlencode(query) if query else "")
    conn = UnixConnection(DOCKER_SOCKET, timeout=120)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def auth_header(username: str, password: str, server: str) -> str:
    doc = json.dumps({"username": username, "password": password, "serveraddress": server})
    return base64.urlsafe_b64encode(doc.encode()).decode()


def stream_error(body: bytes) -> str | None:
    for line in body.decode(errors="replace").splitlines():
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if isinstance(obj, dict) and obj.get("error"):
            return str(obj["error"])
    return None


def image_exists(ref: str) -> bool:
    status, _ = engine("GET", f"/images/{ref}/json")
    return status == 200


def remove_image(ref: str):
    engine("DELETE", f"/images/{ref}", {"force": "1"})


def import_unique_image(repo: str, tag: str) -> str:
    """An image of one fresh layer (a file of random bytes), so no pull can
    find it already on the device. Returns "repo:tag"."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        data = secrets.token_bytes(4096)
        info = tarfile.TarInfo("payload.bin")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    status, body = engine("POST", "/images/create",
                          {"fromSrc": "-", "repo": repo, "tag": tag}, buf.getvalue(),
                          {"Content-Type": "application/x-tar"})
    assert status == 200 and not stream_error(body), body
    return f"{repo}:{tag}"


class LocalRegistry:
    """docker-registry on a free port of 127.0.0.1, basic auth from htpasswd,
    storage in `directory`. The Engine talks plain HTTP to 127.0.0.0/8."""

    def __init__(self, directory: str, username: str, password: str, more_users: dict | None = None):
        self.directory = directory
        self.username = username
        self.password = password
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.host = f"127.0.0.1:{self.port}"
        self.storage = os.path.join(directory, "storage")
        htpasswd = os.path.join(directory, "htpasswd")
        with open(htpasswd, "w") as f:
            for user, pw in {username: password, **(more_users or {})}.items():
                f.write(subprocess.run(["htpasswd", "-Bbn", user, pw], check=True,
                                       capture_output=True, text=True).stdout.strip() + "\n")
        config = os.path.join(directory, "config.yml")
        with open(config, "w") as f:
            f.write(
                "version: 0.1\n"
                "log:\n  level: error\n"
                f"storage:\n  filesystem:\n    rootdirectory: {self.storage}\n  delete:\n    enabled: true\n"
                f"http:\n  addr: {self.host}\n"
                f"auth:\n  htpasswd:\n    realm: e2e\n    path: {htpasswd}\n")
        self.log = open(os.path.join(directory, "registry.log"), "wb")
        self.proc = subprocess.Popen(["docker-registry", "serve", config], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while True:
            try:
                urllib.request.urlopen(f"http://{self.host}/v2/", timeout=1)
            except urllib.error.HTTPError as e:
                if e.code == 401:
                    break
            except OSError:
                pass
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("docker-registry did not start")
            time.sleep(0.1)

    def push(self, local_ref: str, repo: str, tag: str) -> str:
        """Tags a local image into this registry and pushes it; returns the reference."""
        target = f"{self.host}/{repo}"
        status, body = engine("POST", f"/images/{local_ref}/tag", {"repo": target, "tag": tag})
        assert status == 201, body
        status, body = engine("POST", f"/images/{target}/push", {"tag": tag},
                              headers={"X-Registry-Auth": auth_header(self.username, self.password, self.host)})
        assert status == 200 and not stream_error(body), body
        remove_image(f"{target}:{tag}")
        return f"{target}:{tag}"

    def tags(self, repo: str) -> list:
        token = base64.b64encode(f"{self.username}:{self.password}".encode()).decode()
        req = urllib.request.Request(f"http://{self.host}/v2/{repo}/tags/list",
                                     headers={"Authorization": f"Basic {token}"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.load(r).get("tags") or []

    def layer_digests(self, ref: str) -> list:
        """The digests of the layers of an image of this registry ("host/repo:tag")."""
        repo, tag = ref.split("/", 1)[1].rsplit(":", 1)
        token = base64.b64encode(f"{self.username}:{self.password}".encode()).decode()
        req = urllib.request.Request(f"http://{self.host}/v2/{repo}/manifests/{tag}", headers={
            "Authorization": f"Basic {token}",
            "Accept": "application/vnd.docker.distribution.manifest.v2+json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return [layer["digest"] for layer in json.load(r)["layers"]]

    def layer_blobs(self) -> list:
        """Paths of the stored blobs that are layers (tar data), not JSON."""
        root = os.path.join(self.storage, "docker/registry/v2/blobs")
        found = []
        for d, _, files in os.walk(root):
            if "data" in files:
                path = os.path.join(d, "data")
                with open(path, "rb") as f:
                    head = f.read(1)
                if head not in (b"{", b"["):
                    found.append(path)
        return found

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def runnable_image(repo: str, tag: str, payload: int = 0) -> str:
    """The test image with a command that keeps running, as "repo:tag"; with
    `payload` bytes, a layer of its own holding that many random bytes."""
    name = "vqtest-commit-" + secrets.token_hex(4)
    status, body = engine("POST", "/containers/create", {"name": name},
                          json.dumps({"Image": "vqr-test/busybox:latest"}).encode(),
                          {"Content-Type": "application/json"})
    assert status == 201, body
    try:
        if payload:
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w") as tar:
                info = tarfile.TarInfo("payload.bin")
                info.size = payload
                tar.addfile(info, io.BytesIO(secrets.token_bytes(payload)))
            status, body = engine("PUT", f"/containers/{name}/archive", {"path": "/"}, buf.getvalue(),
                                  {"Content-Type": "application/x-tar"})
            assert status == 200, body
        status, body = engine("POST", "/commit", {"container": name, "repo": repo, "tag": tag,
                                                  "changes": 'CMD ["sleep", "3600"]'})
        assert status == 201, body
    finally:
        engine("DELETE", f"/containers/{name}", {"force": "1"})
    return f"{repo}:{tag}"


class RegistryProxy:
    """A registry stand-in on a free port of 127.0.0.1 that passes every
    request on to `upstream` ("host:port") and its answer back, except the
    GET of the blobs named in `digests`, which it answers its own way:

    - "stall": the head and the first `stall_after` bytes, then nothing until
      the proxy is closed (a registry that stops sending mid-layer);
    - "trickle": the whole blob in `pieces` pieces, one every `interval`
      seconds (a slow link that never falls silent for long).
    """

    HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailers",
                  "transfer-encoding", "upgrade", "content-length", "host"}

    def __init__(self, upstream: str, digests, mode: str, stall_after: int = 512, pieces: int = 1,
                 interval: float = 0.0):
        assert mode in ("stall", "trickle")
        self.upstream = upstream
        self.digests = set(digests)
        self.mode = mode
        self.stall_after = stall_after
        self.pieces = pieces
        self.interval = interval
        self.closed = threading.Event()
        self.stalled = threading.Event()   # a stalled blob's head and first bytes went out
        self.trickled = []                 # (digest, bytes sent) of each trickled blob, once whole
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                proxy._forward(self)

            def do_GET(self):
                proxy._forward(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _forward(self, h):
        conn = http.client.HTTPConnection(self.upstream, timeout=30)
        try:
            # Header by header: the Engine sends several Accept headers.
            conn.putrequest(h.command, h.path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.upstream)
            for k, v in h.headers.items():
                if k.lower() not in self.HOP_BY_HOP:
                    conn.putheader(k, v)
            conn.endheaders()
            resp = conn.getresponse()
            body = resp.read()
        finally:
            conn.close()
        m = re.fullmatch(r"/v2/.+/blobs/(sha256:[0-9a-f]{64})", h.path.split("?", 1)[0])
        special = h.command == "GET" and resp.status == 200 and m is not None and m.group(1) in self.digests
        h.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in self.HOP_BY_HOP:
                h.send_header(k, v)
        length = resp.getheader("Content-Length") if h.command == "HEAD" else str(len(body))
        if length is not None:
            h.send_header("Content-Length", length)
        h.end_headers()
        if h.command == "HEAD":
            return
        if not special:
            h.wfile.write(body)
        elif self.mode == "stall":
            h.wfile.write(body[:self.stall_after])
            h.wfile.flush()
            self.stalled.set()
            self.closed.wait()
            h.close_connection = True
        else:
            size = -(-len(body) // self.pieces)
            sent = 0
            for i in range(0, len(body), size):
                if self.closed.wait(self.interval):
                    h.close_connection = True
                    return
                h.wfile.write(body[i:i + size])
                h.wfile.flush()
                sent += len(body[i:i + size])
            self.trickled.append((m.group(1), sent))

    def close(self):
        self.closed.set()
        self.server.shutdown()
        self.server.server_close()
