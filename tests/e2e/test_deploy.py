"""Deployments end to end: "deploy:advise" commands from the simulated cloud,
bundles it serves, a real local registry and the real Docker Engine, which
runs the programs as privileged, host-networked containers."""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from agent import free_port
from cloud import Answer
from zipbuild import DEFLATE, STORED, ZSTD, build_zip, zeros_zip

PROGRAMS = "/opt/velquor/programs"
POSITIONS = os.path.join(PROGRAMS, "log_positions")
AGENT_VERSION = "1.0.25"


def sh(*args, check=True):
    return subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=check).stdout.strip()


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    """A local registry on a free port holding the program image
    <host>/vqtest/app:1 (busybox, working directory /usr/src/app, running
    the bundle's run.sh). The Engine treats 127.0.0.0/8 registries as
    insecure, so no TLS is needed."""
    if shutil.which("docker-registry") is None or not os.path.exists("/var/run/docker.sock"):
        pytest.skip("needs docker-registry and a Docker Engine")
    port = free_port()
    root = tmp_path_factory.mktemp("registry")
    config = root / "config.yml"
    config.write_text(
        "version: 0.1\n"
        f"storage:\n  filesystem:\n    rootdirectory: {root / 'data'}\n"
        f"http:\n  addr: 127.0.0.1:{port}\n"
        "log:\n  level: error\n")
    proc = subprocess.Popen(["docker-registry", "serve", str(config)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    host = f"127.0.0.1:{port}"
    image = f"{host}/vqtest/app:1"
    scratch = f"vqtest-img-{secrets.token_hex(4)}"
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if subprocess.run(["curl", "-sf", f"http://{host}/v2/"], stdout=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.2)
        sh("docker", "create", "--name", scratch, "vqr-test/busybox:latest")
        sh("docker", "commit", "--change", "WORKDIR /usr/src/app", "--change", 'CMD ["sh", "./run.sh"]',
           scratch, image)
        sh("docker", "push", image)
        # A repository with two tags, for references that name neither tag nor digest.
        for tag in ("latest", "other"):
            sh("docker", "tag", image, f"{host}/vqtest/untagged:{tag}")
            sh("docker", "push", f"{host}/vqtest/untagged:{tag}")
            sh("docker", "rmi", f"{host}/vqtest/untagged:{tag}")
        # The Engine must fetch it from the registry, not find it locally.
        sh("docker", "rmi", image)
        yield host
    finally:
        sh("docker", "rm", "-f", scratch, check=False)
        sh("docker", "rmi", "-f", image, f"{host}/vqtest/untagged:latest", f"{host}/vqtest/untagged:other",
           check=False)
        proc.terminate()
        proc.wait(10)


@pytest.fixture
def program_id():
    """A unique program id; its container, bundle directory and log-position
    file are removed afterwards."""
    pid = f"vqt-{secrets.token_hex(5)}"
    os.makedirs(PROGRAMS, exist_ok=True)
    yield pid
    sh("docker", "rm", "-f", pid, check=False)
    shutil.rmtree(os.path.join(PROGRAMS, pid), ignore_errors=True)
    try:
        os.remove(os.path.join(POSITIONS, f"{pid}.json"))
    except FileNotFoundError:
        pass


RUN_SH = ("trap 'exit 0' TERM\n"
          "echo \"started with $GREETING\"\n"
          "while true; do sleep 1; done\n")


def bundle_bytes(version="v1"):
    return build_zip([
        ("run.sh", RUN_SH, DEFLATE, 0o100755),
        ("version.txt", version, STORED),
        ("lib/data.txt", "zstd compressed " * 40, ZSTD),
        ("../escaped.txt", "outside", STORED),
        ("etc-link", "/etc/passwd", STORED, 0o120777),
        ("empty/", "", STORED),
    ])


def manifest(registry, pid, build_id, *, bundle_url, image="vqtest/app:1", env=None, visible=True):
    return {
        "deviceName": f"device-{pid}",
        "buildId": build_id,
        "registry": {"host": registry, "username": "reg-user", "password": "reg-password"},
        "program": {"id": pid, "name": f"Program {pid}", "bundleUrl": bundle_url, "imageName": image,
                    "environmentVariables": env if env is not None else {"GREETING": "hello world", "EQ": "a=b c"}},
        "accessibility": {"isVisibleOnDeviceAppScreen": visible, "deviceScreenAppUrl": "http://127.0.0.1:9/app",
                          "appIcon": None},
    }


def serve_bundle(cloud, pid, body, status=200, name=None):
    path = f"/bundles/{name or pid}.zip"
    cloud.rest.set_default(("GET", path), Answer.raw(body, status))
    # Bundle URLs are often pre-signed: the query must never be logged.
    return f"{cloud.base_url}{path}?X-Amz-Signature=bundle-secret-{pid}"


@pytest.fixture
def linked(cloud, agent_factory):
    def make(pid, hard_realtime=False, docker_host=None):
        cloud.rest.set_programs([{"id": pid, "name": "Program", "hardRealtime": hard_realtime}])
        cloud.rest.set_grants([cloud.log_channel_grant(pid)])
        agent = agent_factory(docker_host=docker_host)
        agent.wait_for_line("Websocket connection created successfully", timeout=20)
        conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
        return agent, conn
    return make


def build_lines(cloud, build_id):
    return [(r.json()["buildLogType"], r.json()["message"]) for r in cloud.rest.requests("build_log")
            if r.json().get("buildId") == build_id]


def statuses(cloud, endpoint, build_id):
    return [r for r in cloud.rest.requests(endpoint) if r.json().get("buildId") == build_id]


def deploy(cloud, conn, data, timeout=120, agent=None):
    mid = cloud.ms.deliver(conn, {"type": "deploy:advise", "data": data})
    try:
        _, frame = cloud.ms.wait_for_ack(mid, timeout=timeout)
    except AssertionError:
        if agent is not None:
            raise AssertionError("no acknowledgement; the agent's last lines:\n" + "\n".join(agent.lines()[-40:]))
        raise
    return mid, frame


def inspect(name):
    out = sh("docker", "inspect", name, check=False)
    found = json.loads(out) if out.startswith("[") else []
    return found[0] if found else None


def config_text(agent):
    with open(agent.config_path) as f:
        return f.read()


def test_deploy_runs_the_program_and_reports_every_step(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    url = serve_bundle(cloud, pid, bundle_bytes())
    build_id = f"build-{pid}"
    mid, frame = deploy(cloud, conn, manifest(registry, pid, build_id, bundle_url=url), timeout=40, agent=agent)

    info = inspect(pid)
    assert info is not None
    lines = build_lines(cloud, build_id)
    assert lines == [
        ("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}."),
        ("info", "[Agent] Pulling down image from Velquor's servers. This may take some time depending on their size."),
        ("info", "[Agent] Stopping existing program, if required."),
        ("info", f"[Agent] Starting container {info['Id']} on device."),
        ("info", "[Agent] Done."),
    ]
    completed = statuses(cloud, "build_completed", build_id)
    assert len(completed) == 1 and not statuses(cloud, "build_failed", build_id)
    # Acknowledged only once the deployment had ended.
    assert frame.time >= completed[0].time

    # The container as the launcher page and the device expect it.
    assert info["Name"] == f"/{pid}"
    assert info["Config"]["Image"] == f"{registry}/vqtest/app:1"
    assert info["Config"]["Labels"] == {"vqr.app.isVisible": "true", "vqr.app.appUrl": "http://127.0.0.1:9/app",
                                        "vqr.app.appIcon": "none", "vqr.app.appName": f"Program {pid}"}
    assert "GREETING=hello world" in info["Config"]["Env"]
    assert "EQ=a=b c" in info["Config"]["Env"]
    assert info["Config"]["Cmd"] == ["sh", "./run.sh"]  # the image's own: not hard-realtime
    host = info["HostConfig"]
    assert host["Binds"] == [f"{PROGRAMS}/{pid}:/usr/src/app:rw"]
    assert host["NetworkMode"] == "host"
    assert host["Privileged"] is True
    assert host["RestartPolicy"] == {"Name": "always", "MaximumRetryCount": 0}
    assert info["State"]["Running"] is True

    # The bundle on disk: every safe entry, no escape, no link, no execute bit.
    d = os.path.join(PROGRAMS, pid)
    assert open(os.path.join(d, "version.txt")).read() == "v1"
    assert open(os.path.join(d, "lib/data.txt")).read() == "zstd compressed " * 40
    assert not os.path.exists(os.path.join(PROGRAMS, "escaped.txt"))
    assert os.path.isfile(os.path.join(d, "etc-link")) and not os.path.islink(os.path.join(d, "etc-link"))
    assert os.path.isdir(os.path.join(d, "empty"))
    assert os.stat(os.path.join(d, "run.sh")).st_mode & 0o111 == 0
    # No work file of this program is left beside the programs' directories.
    assert [n for n in os.listdir(PROGRAMS) if n.startswith(".vq-") and pid in n] == []

    # The program runs from its bundle.
    deadline = time.monotonic() + 15
    while "started with hello world" not in sh("docker", "logs", pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert "started with hello world" in sh("docker", "logs", pid)

    # The banner on the program's log channel.
    banner = cloud.ms.wait_for_published(
        topic=f"program-log-channel-{pid}", kind="log",
        predicate=lambda p: "Deployed #" in (p.payload_json() or {}).get("body", ""), timeout=10)
    assert banner.payload_json()["body"] == f"########### Deployment ID {build_id} Deployed #############"

    assert f'device-{pid}' in config_text(agent)
    text = "\n".join(agent.lines())
    assert f"bundle-secret-{pid}" not in text and "reg-password" not in text
    agent.wait_for_line("Accessibility set: true")
    agent.wait_for_line(f"Setting bind path to {PROGRAMS}/{pid}:/usr/src/app:rw")
    agent.wait_for_line("Applying 2 runtime environment variable(s) for program " + pid)


def test_redeploy_replaces_the_running_container_and_its_files(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    url = serve_bundle(cloud, pid, bundle_bytes("v1"))
    deploy(cloud, conn, manifest(registry, pid, f"b1-{pid}", bundle_url=url))
    first = inspect(pid)["Id"]
    marker = os.path.join(PROGRAMS, pid, "marker.txt")
    open(marker, "w").write("old")

    url = serve_bundle(cloud, pid, bundle_bytes("v2"))
    mark = agent.mark()
    mid = cloud.ms.deliver(conn, {"type": "deploy:advise",
                                  "data": manifest(registry, pid, f"b2-{pid}", bundle_url=url, env={})})
    # A second command waits for the whole deployment.
    second = cloud.ms.deliver(conn, {"type": "request:start-program", "data": {"programId": pid}})
    _, f1 = cloud.ms.wait_for_ack(mid, timeout=120)
    _, f2 = cloud.ms.wait_for_ack(second, timeout=30)
    assert f2.time >= f1.time
    done = statuses(cloud, "build_completed", f"b2-{pid}")
    assert len(done) == 1
    start_line = agent.wait_for_line(f"Attempting to start program '{pid}'.", start=mark)
    assert start_line.index > agent.find("Mandatory sleep of 8 seconds", start=mark)[0].index
    agent.wait_for_line(f"Program '{pid}' is already running.", start=mark)

    info = inspect(pid)
    assert info["Id"] != first
    assert info["State"]["Running"] is True
    assert "Env" not in info["Config"] or not any(e.startswith("GREETING=") for e in info["Config"]["Env"] or [])
    agent.wait_for_line(f"Applying 0 runtime environment variable(s) for program {pid}.", start=mark)
    assert open(os.path.join(PROGRAMS, pid, "version.txt")).read() == "v2"
    assert not os.path.exists(marker)
    agent.wait_for_line(f"Successfully removed container {pid}.", start=mark)


def _deploy_and_expect(cloud, conn, registry, pid, build_id, url, last_line, image="vqtest/app:1"):
    deploy(cloud, conn, manifest(registry, pid, build_id, bundle_url=url, image=image))
    lines = build_lines(cloud, build_id)
    assert lines[0] == ("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}.")
    assert lines[-1] == ("error", "[Agent] " + last_line)
    assert len(statuses(cloud, "build_failed", build_id)) == 1
    assert not statuses(cloud, "build_completed", build_id)


def test_failed_bundle_or_pull_fails_the_build_and_keeps_the_old_files(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    d = os.path.join(PROGRAMS, pid)
    os.makedirs(d)
    open(os.path.join(d, "old.txt"), "w").write("old")

    url = serve_bundle(cloud, pid, b"missing", status=404, name=f"{pid}-404")
    _deploy_and_expect(cloud, conn, registry, pid, f"b404-{pid}", url,
                       "Deployment failed. Could not perform un-bundle step successfully.")
    agent.wait_for_line(f"Failed to download ZIP: {cloud.base_url}/bundles/{pid}-404.zip returned status 404")

    url = serve_bundle(cloud, pid, b"<html>AccessDenied</html>", name=f"{pid}-html")
    _deploy_and_expect(cloud, conn, registry, pid, f"bhtml-{pid}", url,
                       "Deployment failed. Could not perform un-bundle step successfully.")
    assert open(os.path.join(d, "old.txt")).read() == "old"
    assert os.listdir(d) == ["old.txt"]

    url = serve_bundle(cloud, pid, bundle_bytes())
    _deploy_and_expect(cloud, conn, registry, pid, f"bimg-{pid}", url,
                       "Deployment failed. Could not perform image pull step successfully.",
                       image="vqtest/no-such-image")
    agent.wait_for_line("Attempting to pull image: vqtest/no-such-image")
    assert inspect(pid) is None
    assert "bundle-secret" not in "\n".join(agent.lines())


@pytest.mark.parametrize("gate", ["programs", "grants", "program-id"])
def test_gate_failures_report_nothing_to_the_cloud(cloud, linked, registry, program_id, gate):
    pid = program_id
    agent, conn = linked(pid)
    data = manifest(registry, pid, f"bgate-{pid}", bundle_url=serve_bundle(cloud, pid, bundle_bytes()))
    if gate == "programs":
        cloud.rest.set_default("programs", Answer.error(500))
        line = "Could not get device programs."
    elif gate == "grants":
        cloud.rest.set_default("channel_grants", Answer.error(500))
        line = "Unable to update managed channels"
    else:
        data["program"]["id"] = ".."
        line = "Got an advisory to start deployment but could not deserialize the request."
    mark = agent.mark()
    deploy(cloud, conn, data)
    # The agent's standard error is read by another thread than the acknowledgement.
    agent.wait_for_line(line, level="ERROR", start=mark, timeout=10)
    assert build_lines(cloud, f"bgate-{pid}") == []
    assert not statuses(cloud, "build_failed", f"bgate-{pid}")
    assert (f"device-{pid}" in config_text(agent)) == (gate == "grants")
    assert inspect(pid) is None


def test_a_start_failure_after_creation_leaves_the_build_open(cloud, linked, registry, program_id):
    pid = program_id
    # Hard-realtime programs run "chrt ... python ./init.py", which this image lacks.
    agent, conn = linked(pid, hard_realtime=True)
    build_id = f"bstart-{pid}"
    deploy(cloud, conn, manifest(registry, pid, build_id, bundle_url=serve_bundle(cloud, pid, bundle_bytes())))
    agent.wait_for_line("Failed to start container: ", level="ERROR")
    agent.wait_for_line("Hard realtime enabled.")
    info = inspect(pid)
    assert info["Config"]["Cmd"] == ["chrt", "-r", "99", "python", "-u", "./init.py"]
    lines = build_lines(cloud, build_id)
    assert lines[-1] == ("info", f"[Agent] Starting container {info['Id']} on device.")
    assert not statuses(cloud, "build_completed", build_id)
    assert not statuses(cloud, "build_failed", build_id)


def test_start_stop_and_remove_commands(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    deploy(cloud, conn, manifest(registry, pid, f"bctl-{pid}", bundle_url=serve_bundle(cloud, pid, bundle_bytes())))

    def command(kind, data, acked=True):
        mid = cloud.ms.deliver(conn, {"type": f"request:{kind}-program", "data": data})
        if acked:
            try:
                cloud.ms.wait_for_ack(mid, timeout=60)
            except AssertionError:
                raise AssertionError(f"{kind} not acknowledged; the agent's last lines:\n" +
                                     "\n".join(agent.lines()[-40:]))
        return mid

    mark = agent.mark()
    command("stop", {"programId": pid})
    agent.wait_for_line(f"Stopped program '{pid}'.", start=mark)
    assert inspect(pid)["State"]["Status"] == "exited"

    command("stop", [pid])
    agent.wait_for_line(f"Program '{pid}' is already stopped.", start=mark)

    before = time.time()
    command("start", [pid])
    agent.wait_for_line(f"Started program '{pid}'.", start=mark)
    assert inspect(pid)["State"]["Running"] is True
    with open(os.path.join(POSITIONS, f"{pid}.json")) as f:
        positions = json.load(f)
    assert positions["refresh_tailing"] is False
    stamp = int(positions["last_position"][pid]["timestamp"])
    assert before * 1e6 - 1e6 <= stamp <= time.time() * 1e6

    command("start", {"programId": f"{pid}-none"})
    agent.wait_for_line(f"Cannot start program '{pid}-none': container not found.", level="ERROR", start=mark)
    command("stop", {"programId": 5})
    agent.wait_for_line("Got an advisory to stop a program but could not deserialize the request.", start=mark)

    removed = command("remove", {"programId": pid}, acked=False)
    agent.wait_for_line(f"Successfully removed container {pid}.", start=mark, timeout=30)
    assert inspect(pid) is None
    # Carried out, never acknowledged: the next command's ack comes, the remove's never does.
    after = command("start", {"programId": pid})
    assert after
    assert not [a for _, a in cloud.ms.acks(conn) if a.get("messageId") == removed]
    # The bundle directory stays.
    assert os.path.isdir(os.path.join(PROGRAMS, pid))


class FailingRemovals(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """A Unix socket in front of the real Engine that passes every request
    through, except the removal of the container `name` (if given), which it
    answers with 500. It keeps every request line. The agent opens a new
    Engine connection for each request."""
    daemon_threads = True

    def __init__(self, path, name=None):
        self.name = name
        self.refused = []
        self.seen = []
        super().__init__(path, _EngineRelay)


class _EngineRelay(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode(errors="replace")
        self.server.seen.append(line)
        method, target = line.split(" ")[:2]
        if self.server.name and method == "DELETE" and target.split("?")[0].endswith(f"/containers/{self.server.name}"):
            self.server.refused.append(line)
            body = b'{"message":"removal refused by the test"}'
            self.request.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
            return
        upstream = socket.socket(socket.AF_UNIX)
        upstream.connect("/var/run/docker.sock")
        upstream.sendall(head)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
        back.start()
        pump(self.request, upstream)
        back.join()
        upstream.close()


def test_a_failed_removal_goes_on_to_creation(cloud, linked, registry, program_id, tmp_path):
    pid = program_id
    old = sh("docker", "create", "--name", pid, "vqr-test/busybox:latest", "sleep", "300")
    server = FailingRemovals(str(tmp_path / "engine.sock"), pid)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        agent, conn = linked(pid, docker_host=f"unix://{tmp_path / 'engine.sock'}")
        build_id = f"brm-{pid}"
        deploy(cloud, conn, manifest(registry, pid, build_id, bundle_url=serve_bundle(cloud, pid, bundle_bytes())),
               agent=agent)
    finally:
        server.shutdown()
        server.server_close()
    assert len(server.refused) == 1
    agent.wait_for_line(f"Failed to remove container {pid}: ", level="ERROR")
    # The creation that follows meets the old container's name and says so.
    agent.wait_for_line("Failed to create container: ", level="ERROR")
    assert build_lines(cloud, build_id) == [
        ("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}."),
        ("info", "[Agent] Pulling down image from Velquor's servers. This may take some time depending on their size."),
        ("info", "[Agent] Stopping existing program, if required."),
    ]
    assert not statuses(cloud, "build_completed", build_id)
    assert not statuses(cloud, "build_failed", build_id)
    assert inspect(pid)["Id"] == old


MANIFEST_CHECKS = [
    # (name, change to the manifest, the error line)
    ("no registry", lambda m: m.pop("registry"),
     "Deployment failed. Legacy deployment manifest did not include registry details."),
    ("no registry, no bundle", lambda m: (m.pop("registry"), m["program"].pop("bundleUrl")),
     "Deployment failed. Legacy deployment manifest did not include registry details."),
    ("no bundle", lambda m: m["program"].pop("bundleUrl"),
     "Deployment failed. Legacy deployment manifest did not include a bundle URL."),
    ("external in other letters", lambda m: (m.update(deploymentType="External-Container-Image"), m.pop("registry")),
     "Deployment failed. Legacy deployment manifest did not include registry details."),
    ("external without image source", lambda m: m.update(deploymentType="external-container-image"),
     "Deployment failed. External container image manifest did not include image source details."),
    ("external image of an unknown provider", lambda m: m.update(deploymentType="external-container-image", imageSource={
        "provider": "quay", "registryHost": "quay.example", "repositoryPath": "team/app",
        "imageTag": "1", "imageReference": "quay.example/team/app:1", "credentials": None}),
     "Deployment failed. Unsupported external container image provider 'quay'."),
]


def test_manifest_checks_fail_the_build_with_one_error_line(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    url = serve_bundle(cloud, pid, bundle_bytes())
    for i, (name, change, line) in enumerate(MANIFEST_CHECKS):
        data = manifest(registry, pid, f"bchk{i}-{pid}", bundle_url=url)
        change(data)
        deploy(cloud, conn, data)
        lines = build_lines(cloud, f"bchk{i}-{pid}")
        assert lines == [("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}."),
                         ("error", "[Agent] " + line)], name
        assert len(statuses(cloud, "build_failed", f"bchk{i}-{pid}")) == 1, name
    assert inspect(pid) is None
    assert not os.path.exists(os.path.join(PROGRAMS, pid))


def test_a_reference_without_tag_pulls_latest_only(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    url = serve_bundle(cloud, pid, bundle_bytes())
    deploy(cloud, conn, manifest(registry, pid, f"btag-{pid}", bundle_url=url, image="vqtest/untagged"))
    assert len(statuses(cloud, "build_completed", f"btag-{pid}")) == 1
    tags = sh("docker", "image", "ls", "--format", "{{.Tag}}", f"{registry}/vqtest/untagged").split()
    assert tags == ["latest"]
    # The container names the image as the manifest did.
    assert inspect(pid)["Config"]["Image"] == f"{registry}/vqtest/untagged"


# ---- bundles on the device's disk ----

def no_locale_env():
    """The agent's environment as a service manager gives it: no locale at all."""
    unset = {k: None for k in os.environ if k.startswith("LC_")}
    unset.update(LANG=None, LANGUAGE=None, LC_ALL=None)
    return unset


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [e.decode(errors="replace") for e in f.read().split(b"\0") if e]


def test_a_bundle_with_non_ascii_names_deploys_without_a_locale(cloud, registry, program_id, agent_factory):
    pid = program_id
    cloud.rest.set_programs([{"id": pid, "name": "Program"}])
    cloud.rest.set_grants([cloud.log_channel_grant(pid)])
    agent = agent_factory(env=no_locale_env())
    agent.wait_for_line("Websocket connection created successfully", timeout=20)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
    assert not [e for e in environ_of(agent.pid) if e.startswith(("LANG", "LC_"))]

    run_sh = ("trap 'exit 0' TERM\n"
              "cat données.txt cp437-données.txt\n"
              "while true; do sleep 1; done\n")
    body = build_zip([
        ("run.sh", run_sh, DEFLATE),
        ("données.txt", "flagged UTF-8\n", STORED),           # the UTF-8 flag set
        (b"cp437-donn\x82es.txt", "unflagged CP437\n", DEFLATE),  # 0x82 is "é" in CP437
        ("日本/файл.txt", "deeper\n", STORED),
        ("../évasion.txt", "outside", STORED),
    ])
    build_id = f"butf8-{pid}"
    deploy(cloud, conn, manifest(registry, pid, build_id, bundle_url=serve_bundle(cloud, pid, body)), agent=agent)
    assert len(statuses(cloud, "build_completed", build_id)) == 1, build_lines(cloud, build_id)
    assert not statuses(cloud, "build_failed", build_id)

    d = os.path.join(PROGRAMS, pid)
    assert sorted(os.listdir(d)) == sorted(["run.sh", "données.txt", "cp437-données.txt", "日本"])
    assert open(os.path.join(d, "日本", "файл.txt")).read() == "deeper\n"
    assert not os.path.exists(os.path.join(PROGRAMS, "évasion.txt"))
    agent.wait_for_line("Skipping potentially unsafe or invalid path in zip: '../évasion.txt' for program " + pid)
    # The program reads its files by their names.
    deadline = time.monotonic() + 30
    while "unflagged CP437" not in sh("docker", "logs", pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert sh("docker", "logs", pid).splitlines()[:2] == ["flagged UTF-8", "unflagged CP437"]


def test_a_refused_program_id_fails_before_anything_is_unpacked(cloud, linked, registry, program_id):
    pid = program_id
    agent, conn = linked(pid)
    url = serve_bundle(cloud, pid, bundle_bytes())
    # The Engine's container names: [a-zA-Z0-9][a-zA-Z0-9_.-]*
    refused = [f"-{pid}", f"{pid} x", f"{pid}-é", f".{pid}"]
    try:
        for i, bad in enumerate(refused):
            build_id = f"bid{i}-{pid}"
            mark = agent.mark()
            _deploy_and_expect(cloud, conn, registry, bad, build_id, url,
                               "Deployment failed. Could not perform un-bundle step successfully.")
            agent.wait_for_line(f"Refusing to unpack a bundle for program id '{bad}'", level="ERROR", start=mark)
            assert not os.path.lexists(os.path.join(PROGRAMS, bad)), bad
            assert not agent.find("Failed to create container", start=mark), bad
            assert not agent.find("Preparing bundle directory", start=mark), bad
        # The bundle was never even fetched.
        assert not cloud.rest.requests(("GET", f"/bundles/{pid}.zip"))
        assert not [n for n in os.listdir(PROGRAMS) if pid in n]
    finally:
        for bad in refused:
            sh("docker", "rm", "-f", bad, check=False)


@pytest.fixture
def namespaced(agent_factory):
    """make(programs_dir, **agent_factory keywords) -> AgentProcess started in a
    mount namespace of its own, where programs_dir stands at the programs
    directory. The agent keeps its process id (unshare and sh exec it), so
    signals reach it; the host and other agents never see the mount."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare")

    def make(programs_dir, **kwargs):
        os.makedirs(PROGRAMS, exist_ok=True)
        agent = agent_factory(start=False, **kwargs)
        binary = agent.binary
        agent.binary = shutil.which("unshare")
        agent.args = ["-m", "--propagation", "private", "sh", "-c",
                      'mount --bind "$0" "$1" && exec "$2" start', str(programs_dir), PROGRAMS, binary]
        return agent.start()
    return make


def _linked_in(cloud, namespaced, programs_dir, pid):
    cloud.rest.set_programs([{"id": pid, "name": "Program"}])
    cloud.rest.set_grants([cloud.log_channel_grant(pid)])
    agent = namespaced(programs_dir)
    agent.wait_for_line("Websocket connection created successfully", timeout=20)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
    return agent, conn


def _work_files(d):
    return sorted(n for n in os.listdir(d) if n.startswith(".vq-"))


def _tree(d):
    out = {}
    for root, _, files in os.walk(d):
        for f in files:
            p = os.path.join(root, f)
            out[os.path.relpath(p, d)] = open(p, "rb").read()
    return out


def test_a_kill_during_a_large_unpack_leaves_nothing_after_a_restart(cloud, registry, namespaced, tmp_path):
    pid = f"vqt-{secrets.token_hex(5)}"
    programs = tmp_path / "programs"
    old = programs / pid
    old.mkdir(parents=True)
    (old / "init.py").write_text("print('old')\n")
    (old / "lib").mkdir()
    (old / "lib" / "m.py").write_text("x = 1\n")
    other = programs / "vqt-other"
    other.mkdir()
    (other / "keep.txt").write_text("another program's file")
    before = {"old": _tree(old), "other": _tree(other)}

    # 96 entries of 4 MiB: 384 MiB from an archive of a few hundred KiB.
    body = zeros_zip([(f"data/part{i:03}.bin", 4 << 20) for i in range(96)])
    agent, conn = _linked_in(cloud, namespaced, programs, pid)
    url = serve_bundle(cloud, pid, body)
    mid = cloud.ms.deliver(conn, {"type": "deploy:advise",
                                  "data": manifest(registry, pid, f"bkill-{pid}", bundle_url=url)})
    # Stopped at its first files, then killed: the unpack is under way.
    staging = None
    deadline = time.monotonic() + 120
    while staging is None and time.monotonic() < deadline:
        for n in _work_files(programs):
            if n.startswith(f".vq-staging-{pid}-") and os.path.isdir(programs / n / "data") \
                    and os.listdir(programs / n / "data"):
                staging = n
        if staging is None:
            time.sleep(0.005)
    assert staging is not None, "the unpack never started; last lines:\n" + "\n".join(agent.lines()[-30:])
    os.kill(agent.pid, signal.SIGSTOP)
    try:
        assert os.path.isdir(programs / staging), "the unpack ended before it could be interrupted"
        assert _tree(old) == before["old"]
    finally:
        os.kill(agent.pid, signal.SIGKILL)
    agent.proc.wait(20)
    left = _work_files(programs)
    assert staging in left and any(n.startswith(f".vq-bundle-{pid}-") for n in left), left
    assert mid not in [a.get("messageId") for _, a in cloud.ms.acks(conn)]
    # And what an earlier crash left of another program's deployment.
    (programs / ".vq-bundle-vqt-other-Ab12Cd").write_bytes(b"PK")
    (programs / ".vq-staging-vqt-other-Ef34Gh" / "sub").mkdir(parents=True)

    # The next start sweeps every program's leftovers; the programs' files stay.
    restarted = namespaced(programs)
    restarted.wait_for_line(f"Removed '{PROGRAMS}/{staging}' left by an interrupted unpack", timeout=60)
    deadline = time.monotonic() + 60
    while _work_files(programs) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _work_files(programs) == []
    assert _tree(old) == before["old"]
    assert _tree(other) == before["other"]
    assert sorted(n for n in os.listdir(programs) if n != "log_positions") == sorted([pid, "vqt-other"])
    restarted.wait_for_line(f"Removed '{PROGRAMS}/.vq-staging-vqt-other-Ef34Gh' left by an interrupted unpack")


@pytest.fixture
def small_programs_dir(tmp_path):
    """A tmpfs of the reserve plus 8 MiB: 8 MiB are free for bundles."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount")
    d = tmp_path / "small"
    d.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={RESERVE_MIB + 8}m,mode=0755", "vqtest-small", str(d)],
                   check=True)
    try:
        yield d
    finally:
        subprocess.run(["umount", "-l", str(d)], check=False)


RESERVE_MIB = 64


def test_a_bundle_larger_than_the_free_space_fails_early_and_keeps_the_old_files(
        cloud, registry, namespaced, small_programs_dir):
    pid = f"vqt-{secrets.token_hex(5)}"
    programs = small_programs_dir
    old = programs / pid
    old.mkdir()
    (old / "init.py").write_text("print('old')\n")
    before = _tree(old)
    agent, conn = _linked_in(cloud, namespaced, programs, pid)
    # 96 MiB declared, more than the whole file system holds, from an archive of a few hundred KiB.
    body = zeros_zip([("big/a.bin", 80 << 20), ("big/b.bin", 16 << 20)])
    build_id = f"bspace-{pid}"
    mark = agent.mark()
    deploy(cloud, conn, manifest(registry, pid, build_id, bundle_url=serve_bundle(cloud, pid, body)), agent=agent)
    lines = build_lines(cloud, build_id)
    assert lines[0] == ("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}.")
    kind, text = lines[-1]
    assert kind == "error"
    m = re.fullmatch(r"\[Agent\] Deployment failed\. Could not perform un-bundle step successfully\. The bundle "
                     r"unpacks to 100663296 bytes, but only (\d+) bytes are free for it on the device "
                     r"\(67108864 bytes of free space are kept in reserve\)\.", text)
    assert m, text
    assert int(m.group(1)) <= 8 << 20
    assert len(statuses(cloud, "build_failed", build_id)) == 1
    assert not statuses(cloud, "build_completed", build_id)
    agent.wait_for_line(f"Not enough free space for the bundle of program {pid}: it unpacks to 100663296 bytes",
                        level="ERROR", start=mark)
    # Failed before unpacking: no directory prepared, no file written, the old files as they were.
    assert not agent.find("Preparing bundle directory", start=mark)
    assert not agent.find("Extracting file", start=mark)
    assert _tree(old) == before
    assert _work_files(programs) == []
    assert inspect(pid) is None
