"""/apps and /state: the launcher list from real labelled containers on the
Engine, exact answers from a scripted Engine, the device name, and an Engine
that is gone."""

import json
import os
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

import engine
from webagent import WebAgent
from agent import agent_binary
from webutil import request

ONLINE = "Transitioning from autonomous mode to online mode."


@pytest.fixture
def web_factory(tmp_path, _cloud_session, cloud_ca):
    if not agent_binary():
        pytest.skip("VQ_AGENT_BIN is not set")
    _cloud_session.reset()
    made = []

    def make(config=None, env=None):
        a = WebAgent(str(tmp_path / f"a{len(made)}"), cloud_ca.ca_file, config)
        if env:
            a.extra_env = env
        made.append(a)
        a.start()
        return a

    yield make
    for a in made:
        a.stop()


class FakeEngine:
    """Answers /_ping and the container list from a Unix socket."""

    def __init__(self, path, containers):
        self.path = path
        self.containers = containers
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.startswith("/_ping"):
                    body, headers = b"OK", {"API-Version": "1.41"}
                elif "/containers/json" in self.path:
                    body, headers = json.dumps(outer.containers).encode(), {"Content-Type": "application/json"}
                else:
                    body, headers = b'{"message":"nope"}', {}
                self.send_response(200 if body != b'{"message":"nope"}' else 404)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_HEAD = do_GET

        self.server = socketserver.ThreadingUnixStreamServer(path, Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_apps_from_real_labelled_containers(cloud, web_factory, labelled_containers):
    tag = engine.unique_name("t")[-8:]
    labelled_containers(engine.app_labels("http://x/a", "true", f"A {tag}", "http://x/a.png"))
    labelled_containers(engine.app_labels("/b", "false", f"B {tag}"))
    labelled_containers(engine.app_labels("/c", "True", f"C {tag}"))
    labelled_containers(engine.app_labels(f"/u-{tag}", "true"))
    labelled_containers(engine.app_labels("/stopped", "true", f"S {tag}"), start=False)
    missing = labelled_containers({"vqr.app.appUrl": f"/m-{tag}", "vqr.app.appName": f"M {tag}"})
    web = web_factory({"device_name": f"Bench {tag}"})

    r = request(web.port, "GET", "/apps")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    body = json.loads(r.body)
    # Compact, members sorted by name, characters as they are.
    assert r.text() == json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert body["apps"]["deviceName"] == f"Bench {tag}"
    ours = [a for a in body["apps"]["list"] if tag in a["name"] or tag in a["appUrl"]]
    by_name = {a["name"]: a for a in ours}
    assert by_name[f"A {tag}"] == {"appIcon": "http://x/a.png", "appUrl": "http://x/a", "isVisible": True, "name": f"A {tag}"}
    assert by_name[f"B {tag}"]["isVisible"] is False
    assert by_name[f"C {tag}"]["isVisible"] is False
    assert by_name["Unnamed"] == {"appIcon": "none", "appUrl": f"/u-{tag}", "isVisible": True, "name": "Unnamed"}
    assert f"S {tag}" not in by_name and f"M {tag}" not in by_name
    assert len(ours) == 4
    rec = web.proc.wait_for_line(f'"vqr.app.appUrl": "/m-{tag}"', level="ERROR", timeout=5)
    assert rec.message.startswith("Container skipped due to missing required labels: {")
    assert f'"vqr.app.appName": "M {tag}"' in rec.message
    del missing

    cloud.rest.wait_for("authenticate", count=1, timeout=10)
    web.proc.wait_for_line(ONLINE, timeout=10)
    for method in ("GET", "DELETE", "POST"):
        s = request(web.port, method, "/state")
        assert s.status == 200 and s.body == b'{"state":"online"}' and s.header("Content-Type") is None


def test_exact_answers_from_a_scripted_engine(tmp_path, web_factory, no_cloud):
    sock = str(tmp_path / "engine.sock")
    fake = FakeEngine(sock, [
        {"Names": ["/one"], "Labels": {"vqr.app.appUrl": "/", "vqr.app.isVisible": "true"}},
        {"Names": ["/bare", "/alias"], "Labels": None},
        {"Names": ["/other"], "Labels": {"com.example": "x"}},
    ])
    try:
        web = web_factory(env={"DOCKER_HOST": f"unix://{sock}"})
        r = request(web.port, "GET", "/apps")
        assert r.body == b'{"apps":{"deviceName":"Velquor","list":[{"appIcon":"none","appUrl":"/","isVisible":true,"name":"Unnamed"}]}}'
        web.proc.wait_for_line('Container skipped (no labels): ["/bare", "/alias"]', level="ERROR", timeout=5)
        web.proc.wait_for_line('Container skipped due to missing required labels: {"com.example": "x"}',
                               level="ERROR", timeout=5)
        # Autonomous from the start: no cloud has answered.
        assert request(web.port, "GET", "/state").body == b'{"state":"offline"}'

        fake.containers = []
        assert request(web.port, "GET", "/apps").body == b'{"apps":{"deviceName":"Velquor","list":[]}}'

        # The Engine goes away: 500 without a type, and the cause in the log.
        fake.close()
        os.remove(sock)
        mark = web.proc.mark()
        r = request(web.port, "GET", "/apps")
        assert r.status == 500 and r.body == b"Failed to fetch app info" and r.header("Content-Type") is None
        rec = web.proc.wait_for_line("Failed to ", level="ERROR", start=mark, timeout=5)
        assert rec.message.startswith(("Failed to connect to Docker: ", "Failed to list containers: "))
    finally:
        try:
            fake.close()
        except Exception:
            pass


@pytest.mark.parametrize("raw,expected", [
    (b'device_name: ""\n', ""),
    (b'device_name: "Caf\xc3\xa9 \\"one\\""\n', 'Café "one"'),
    (b'device_name: "Caf\xe9"\n', "Caf\ufffd"),
])
def test_device_name_forms(web_factory, no_cloud, raw, expected):
    web = web_factory()
    cfg = os.path.join(web.workdir, "config", "default.yml")
    # At start the terminal tunnel stores a new Noise key pair by rewriting
    # the whole file; a line appended before that rewrite could be lost.
    deadline = time.monotonic() + 15
    while b"noise_public_key" not in open(cfg, "rb").read():
        assert time.monotonic() < deadline, "the agent never stored its Noise key pair"
        time.sleep(0.05)
    with open(cfg, "ab") as f:
        f.write(raw)
    r = request(web.port, "GET", "/apps")
    assert r.status == 200, r.text()
    assert json.loads(r.body.decode("utf-8"))["apps"]["deviceName"] == expected
