"""HTTP services on the device side of the relay tunnel, for the end-to-end
tests: a scripted HTTP/1.1 server on 127.0.0.1 that records every request,
and a canary listener that only counts the connections it gets; and the
cloud's side of a relayed request (send it, wait for its answer)."""

from __future__ import annotations

import base64
import itertools
import json
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONNECTED = "Lumivex tunnel connected"
_ids = itertools.count(1)


def send(cloud, conn, forward_url, path="/", method="GET", headers=None, body=None, request_id=None, **extra):
    """Delivers one relay request on the consumer connection `conn`; returns
    its request id and the message id the agent acknowledges."""
    rid = request_id or f"req-{next(_ids)}"
    msg = {"type": "request", "request_id": rid, "guid": "g-1", "forward_url": forward_url,
           "method": method, "path": path, "headers": headers or {}, **extra}
    if body is not None or "body" in extra:
        msg["body"] = body
    mid = cloud.ms.deliver(conn, msg)
    return rid, mid


def answer(cloud, rid, timeout=15):
    """The answer published for request `rid`, and its JSON."""
    p = cloud.ms.wait_for_published(topic="lumivex-upstream", predicate=lambda p: p.context == rid,
                                    timeout=timeout)
    return p, p.payload_json()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as separate writes: without this, Nagle's
    # algorithm and the peer's delayed acknowledgement add 40 ms to each answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _serve(self):
        svc = self.server.service
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        record = {"method": self.command, "path": self.path,
                  "headers": [(k, v) for k, v in self.headers.items()], "body": body,
                  "raw_headers": self.headers.as_string(), "peer": self.client_address}
        with svc.cond:
            svc.requests.append(record)
            svc.cond.notify_all()
        route = url.path
        if route == "/hang":
            svc.release.wait()
            return
        if route == "/slow":
            time.sleep(float(query.get("s", "1")))
        if route == "/cookies":
            return self._reply(200, b"ok", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])
        if route == "/redirect":
            return self._reply(302, b"", [("Location", "/elsewhere")])
        if route == "/empty":
            return self._reply(200, b"", [("X-Empty-Body", "yes")])
        if route == "/latin1":
            return self._reply(200, b"x", [("X-Plain", "fine"), ("X-Odd", "caf\u00e9")])
        if route == "/big":
            n = int(query.get("n", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"z" * 65536
            try:
                while n > 0:
                    k = min(n, len(chunk))
                    self.wfile.write(chunk[:k])
                    n -= k
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if route.startswith("/status/"):
            return self._reply(int(route.rsplit("/", 1)[1]), b"", [])
        echo = {"method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body).decode()}
        self._reply(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])

    def _reply(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def __getattr__(self, name):
        # Every method, the extension ones included, is served alike.
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


class Service:
    """A scripted HTTP service on host:port (a free port)."""

    def __init__(self, host: str = "127.0.0.1"):
        self.requests: list = []
        self.cond = threading.Condition()
        self.release = threading.Event()
        self._server = _Server((host, 0), _Handler)
        self._server.service = self
        self.host = host
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def wait_for(self, count: int = 1, timeout: float = 10.0) -> list:
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the service saw {len(self.requests)} of {count} requests")
                self.cond.wait(left)
            return list(self.requests)

    def close(self):
        self.release.set()
        self._server.shutdown()
        self._server.server_close()


class Canary:
    """Accepts TCP connections on host (another loopback address) and counts them."""

    def __init__(self, host: str = "127.0.0.2", port: int = 0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            c.close()

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()


class Silent:
    """Accepts TCP connections on 127.0.0.1 and never answers: it reads what
    comes and keeps every connection open until close()."""

    def __init__(self, host: str = "127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(128)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.url = f"http://{host}:{self.port}"
        self._conns: list = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        while not self._stop.is_set():
            for key, _ in sel.select(0.1):
                if key.fileobj is self.sock:
                    c, _ = self.sock.accept()
                    with self._lock:
                        self._conns.append(c)
                    sel.register(c, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
        sel.close()

    @property
    def connections(self) -> int:
        with self._lock:
            return len(self._conns)

    def close(self):
        self._stop.set()
        self._thread.join(2)
        with self._lock:
            for c in self._conns:
                c.close()
        self.sock.close()
