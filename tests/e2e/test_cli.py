"""The agent binary's command line and start-up, run as a subprocess."""
import os
import re
import socket
import subprocess
import tempfile
import time

import pytest

AGENT = os.environ.get("VQ_AGENT_BIN")
pytestmark = pytest.mark.skipif(not AGENT, reason="VQ_AGENT_BIN not set")

VERSION = b"1.0.25\nvariant: base+farbridge+terminal\ncapabilities: farbridge,terminal\n"
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Velquor Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="vq-cli-") as d:
        yield d


@pytest.fixture
def silent_docker(workdir):
    """A socket file where nothing ever answers."""
    path = os.path.join(workdir, "docker.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    yield "unix://" + path
    s.close()


def run(args, cwd, env_extra=None, timeout=20):
    env = dict(os.environ)
    env.pop("LOG_FILTER_LEVEL", None)
    env.update(env_extra or {})
    return subprocess.run([AGENT, *args], cwd=cwd, env=env, capture_output=True, timeout=timeout)


@pytest.mark.parametrize("args", [["version"], ["v"], ["version", "--anything", "x"], ["v", "-h"]])
def test_version_prints_three_lines_and_touches_nothing(args, workdir):
    # No configuration, no Docker Engine: neither is looked at.
    r = run(args, workdir, {"DOCKER_HOST": "unix:///nonexistent/docker.sock", "LOG_FILTER_LEVEL": "trace"})
    assert r.returncode == 0
    assert r.stdout == VERSION
    assert r.stderr == b""
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("args", [[], ["start"], ["s"], ["bogus"], ["start", "version"], ["--bogus"]])
def test_start_without_configuration_is_fatal(args, workdir, silent_docker):
    r = run(args, workdir, {"DOCKER_HOST": silent_docker})
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    parsed = [LINE.match(l) for l in lines]
    assert all(parsed), lines
    assert parsed[-1].groups() == ("ERROR", "Error: VQR-E10007 - The configuration YAML file is malformed or missing.")
    assert r.stdout == b""


def test_help_prints_usage(workdir):
    r = run(["--help"], workdir)
    assert r.returncode == 0
    out = r.stdout.decode()
    for text in ["Velquor Agent", "Remote management agent for the Velquor service", "start", "Starts the agent",
                 "version", "Returns the current version"]:
        assert text in out
    assert re.search(r"\bs\b", out) and re.search(r"\bv\b", out)


def test_missing_docker_socket_stops_start_up_without_fatal_error(workdir):
    r = run(["start"], workdir, {"DOCKER_HOST": "unix://" + os.path.join(workdir, "none.sock")})
    assert r.returncode != 0
    err = r.stderr.decode()
    assert "none.sock" in err
    assert "VQR-E" not in err and "Agent version" not in err


def test_agent_starts_and_stays_alive_with_a_silent_docker_engine(workdir, silent_docker):
    os.makedirs(os.path.join(workdir, "config"))
    with open(os.path.join(workdir, "config", "default.yml"), "w") as f:
        f.write('agent_id: "cli-test"\nagent_secret: "secret"\n')
    env = dict(os.environ, DOCKER_HOST=silent_docker, LOG_FILTER_LEVEL="info")
    p = subprocess.Popen([AGENT], cwd=workdir, env=env, stderr=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        deadline = time.time() + 15
        seen = None
        while time.time() < deadline:
            line = p.stderr.readline().decode()
            if not line:
                break
            m = LINE.match(line.rstrip("\n"))
            assert m, line
            if m.group(2) == "Agent version 1.0.25":
                seen = m
                break
        assert seen and seen.group(1) == "INFO"
        time.sleep(2)
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
