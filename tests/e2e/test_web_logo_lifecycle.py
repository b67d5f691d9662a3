"""The stored header logo over its life: the manifest bytes, serving with its
entity tag, replacement, hand-edited manifests, a crash in the middle of an
upload, and concurrent uploads, removals and reads."""

import hashlib
import json
import os
import random
import re
import signal
import socket
import threading
import time

import pytest

from agent import agent_binary
from webagent import WebAgent
from webutil import jpeg_header, png, read_answer, request, webp_header

ROUTE = "/device-assets/header-logo"


@pytest.fixture
def web(tmp_path, _cloud_session, cloud_ca):
    if not agent_binary():
        pytest.skip("VQ_AGENT_BIN is not set")
    _cloud_session.reset()
    a = WebAgent(str(tmp_path), cloud_ca.ca_file)
    a.start()
    yield a
    a.stop()


def post(a, body):
    return request(a.port, "POST", ROUTE, body, timeout=30)


def get(a, headers=None, method="GET"):
    return request(a.port, method, ROUTE, headers=headers)


def test_manifest_bytes_headers_and_entity_tag(web):
    body = png(40, 20)
    r = post(web, body)
    assert r.status == 200
    answer = json.loads(r.body)
    digest = hashlib.sha256(body).hexdigest()
    with open(web.path("assets.json"), "rb") as f:
        manifest = f.read()
    assert manifest == (
        '{\n  "header-logo": {\n    "ext": "png",\n    "mime": "image/png",\n'
        f'    "sha256": "{digest}",\n    "bytes": {len(body)},\n'
        f'    "uploaded_at": "{answer["uploaded_at"]}"\n  }}\n}}').encode()

    g = get(web)
    assert g.status == 200 and g.body == body
    names = [n for n in g.header_names() if n.lower() not in ("content-length", "connection")]
    assert names == ["Content-Type", "X-Content-Type-Options", "Content-Disposition", "Cache-Control", "ETag"]
    assert [g.header(n) for n in names] == ["image/png", "nosniff", "inline", "no-cache", f'"{digest}"']

    h = get(web, method="HEAD")
    assert h.status == 200 and h.body == b"" and h.header("ETag") == f'"{digest}"'
    assert int(h.header("Content-Length")) == len(body)

    for value, status in ((f'"{digest}"', 304), (digest, 200), (f'W/"{digest}"', 200), ("*", 200),
                          (f'"{digest}", "x"', 200)):
        r = get(web, {"If-None-Match": value})
        assert r.status == status, value
        if status == 304:
            assert r.body == b"" and r.header("ETag") == f'"{digest}"'

    # A WebP replaces the PNG: the PNG file goes, the type and tag follow.
    w = webp_header(100, 50)
    assert post(web, w).status == 200
    assert web.files() == ["assets.json", "header-logo.webp"]
    g = get(web)
    assert g.header("Content-Type") == "image/webp"
    assert g.header("ETag") == f'"{hashlib.sha256(w).hexdigest()}"'

    r = request(web.port, "DELETE", ROUTE)
    assert r.body == b'{"ok":true,"removed":true}' and r.header("Content-Type") == "application/json"
    r = get(web)
    assert r.status == 404 and r.text() == "No header logo set"
    assert web.files() == ["assets.json"]


def test_tampered_manifest_is_refused(web):
    digest = "a" * 64
    os.makedirs(web.assets, exist_ok=True)

    def manifest(ext, sha=digest, mime="text/html"):
        with open(web.path("assets.json"), "w") as f:
            json.dump({"header-logo": {"ext": ext, "mime": mime, "sha256": sha, "bytes": 3,
                                       "uploaded_at": "2025-01-01T00:00:00+00:00"}}, f)

    with open(web.path("header-logo.gif"), "wb") as f:
        f.write(b"GIF89a")
    manifest("gif")
    mark = web.proc.mark()
    assert get(web).status == 404
    web.proc.wait_for_line('assets.json names an unsupported extension "gif"; refusing to serve it.',
                           level="ERROR", start=mark, timeout=5)

    # The served type is the one of the extension, never the manifest's text.
    with open(web.path("header-logo.png"), "wb") as f:
        f.write(b"PNG")
    manifest("png")
    g = get(web)
    assert g.status == 200 and g.header("Content-Type") == "image/png" and g.header("ETag") == f'"{digest}"'
    manifest("png", sha='x"\r\nSet-Cookie: a=b')
    g = get(web)
    assert g.status == 200 and g.header("ETag") is None and g.header("Set-Cookie") is None

    # A link to a device is not read (it would never end).
    os.remove(web.path("header-logo.png"))
    os.symlink("/dev/zero", web.path("header-logo.png"))
    start = time.monotonic()
    assert get(web).status == 404
    assert time.monotonic() - start < 5

    # Removal with an extension that names another file removes only the entry.
    victim = os.path.join(web.root, "victim.txt")
    with open(victim, "w") as f:
        f.write("keep")
    manifest("../victim.txt")
    r = request(web.port, "DELETE", ROUTE)
    assert r.status == 200 and r.body == b'{"ok":true,"removed":true}'
    assert os.path.exists(victim)


def test_crash_mid_upload_then_restart_sweeps(web):
    old = png(10, 10)
    assert post(web, old).status == 200
    manifest = open(web.path("assets.json"), "rb").read()

    body = png(600, 600) + b"\0" * 400000
    s = socket.create_connection(("127.0.0.1", web.port))
    s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body) + 1000}\r\n\r\n".encode() + body)
    deadline = time.monotonic() + 10
    while not [f for f in web.files() if f.startswith(".upload.")]:
        assert time.monotonic() < deadline, web.files()
        time.sleep(0.02)
    os.kill(web.proc.pid, signal.SIGKILL)
    web.proc.wait()
    s.close()
    leftovers = [f for f in web.files() if f.startswith(".upload.")]
    assert len(leftovers) == 1

    proc = web.start()
    proc.wait_for_line(f'Cleared 1 stale upload temp file(s) from "{web.assets}".', level="INFO", timeout=5)
    assert web.files() == ["assets.json", "header-logo.png"]
    assert open(web.path("assets.json"), "rb").read() == manifest
    assert get(web).body == old


def test_concurrent_uploads_removals_and_reads_leave_one_consistent_logo(web):
    bodies = [png(8 + i, 8) for i in range(4)] + [jpeg_header(30 + i, 20) for i in range(4)] + \
             [webp_header(50 + i, 40) for i in range(4)]
    errors = []
    stop = threading.Event()

    def uploader(seed):
        rnd = random.Random(seed)
        for _ in range(12):
            r = post(web, rnd.choice(bodies)) if rnd.random() < 0.8 else request(web.port, "DELETE", ROUTE)
            if r.status != 200:
                errors.append(("write", r.status, r.text()))

    def reader():
        while not stop.is_set():
            r = get(web)
            if r.status == 200:
                tag = r.header("ETag")
                if tag != f'"{hashlib.sha256(r.body).hexdigest()}"' and r.body not in bodies:
                    errors.append(("read", tag, len(r.body)))
            elif r.status != 404:
                errors.append(("read", r.status))

    writers = [threading.Thread(target=uploader, args=(i,)) for i in range(6)]
    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in writers + readers:
        t.start()
    for t in writers:
        t.join(120)
    stop.set()
    for t in readers:
        t.join(30)
    assert errors == []

    files = web.files()
    assert not [f for f in files if f.startswith(".upload.") or f == "assets.tmp"]
    logos = [f for f in files if f.startswith("header-logo.")]
    entry = json.load(open(web.path("assets.json"))).get("header-logo")
    if entry is None:
        assert logos == []
        assert get(web).status == 404
    else:
        assert logos == [f"header-logo.{entry['ext']}"]
        data = open(web.path(logos[0]), "rb").read()
        assert hashlib.sha256(data).hexdigest() == entry["sha256"] and len(data) == entry["bytes"]
        assert get(web).body == data
