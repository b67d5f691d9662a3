"""The cloud REST client against the simulated cloud, through the api_probe
test driver (VQ_API_PROBE_BIN): real TLS, exact request bytes, log lines."""

import json
import os
import re
import shutil
import subprocess

import pytest

from agent import agent_env, write_config
from cloud import Answer
from cloud.server import DEFAULT_AGENT_ID, DEFAULT_AGENT_SECRET, DEFAULT_PORT

BASE = f"https://127.0.0.1:{DEFAULT_PORT}"

PROBE_ENV = "VQ_API_PROBE_BIN"
E2 = "VQR-E10002 - Unhandled/unknown authentication error."
LINE = re.compile(r"^\S+ \[Velquor Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")


@pytest.fixture
def probe(tmp_path, cloud_ca):
    binary = os.environ.get(PROBE_ENV)
    if not binary:
        pytest.skip(f"{PROBE_ENV} is not set")
    write_config(str(tmp_path / "config" / "default.yml"),
                 {"agent_id": DEFAULT_AGENT_ID, "agent_secret": DEFAULT_AGENT_SECRET})

    def run(*args, env=None, ca=True, timeout=60):
        e = agent_env(cloud_ca.ca_file if ca else None, "debug", None, None)
        if not ca:
            e.pop("SSL_CERT_FILE", None)
            e.pop("SSL_CERT_DIR", None)
        e.update(env or {})
        p = subprocess.run([binary, *args], cwd=str(tmp_path), env=e, capture_output=True,
                           timeout=timeout)
        assert p.returncode == 0, p.stderr.decode(errors="replace")
        records = [LINE.match(l).groups() for l in p.stderr.decode().splitlines() if LINE.match(l)]
        # The device-fact lines depend on this machine (no /boot/config-* here, say).
        records = [r for r in records if r[1] != "Kernel config not found"
                   and not r[1].startswith("Error fetching uname info: ")
                   # A fresh configuration gets its terminal identity at the first authentication.
                   and r[1] != "Enrolled a new Noise identity for the terminal capability"]
        return json.loads(p.stdout), records

    return run


def test_authentication_sends_the_exact_body_and_headers(cloud, probe):
    out, records = probe("authorize", "--base-url", cloud.base_url)
    expected = cloud.auth_response()
    assert out["result"]["commandAndControlChannel"] == expected["commandAndControlChannel"]
    assert out["result"]["lumivexTunnel"] == expected["lumivexTunnel"]
    assert out["result"]["terminalTunnel"] == expected["terminalTunnel"]

    (req,) = cloud.rest.requests("authenticate")
    assert (req.method, req.path) == ("POST", "/agent/authenticate")
    assert req.header("Content-Type") == "application/json"
    assert req.header("Accept") == "application/json"
    assert req.header("Agent-Id") is None and req.header("Agent-Secret") is None

    members = json.loads(req.body, object_pairs_hook=list)
    names = [k for k, _ in members]
    assert names == ["agentId", "agentSecret", "agentVersion", "architecture", "capabilities",
                     "deviceInfo", "kernelConfig", "machineId", "noisePublicKey", "operatingSystem",
                     "variant"]
    body = dict(members)
    # Compact JSON, byte for byte.
    assert req.body == json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
    machine_id, _ = probe("machine-id")
    uname_a = subprocess.run(["uname", "-a"], capture_output=True, text=True).stdout
    release = subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip()
    try:
        with open(f"/boot/config-{release}", encoding="utf-8") as f:
            kernel_config = f.read()
    except OSError:
        kernel_config = ""
    assert body == {
        "agentId": DEFAULT_AGENT_ID, "agentSecret": DEFAULT_AGENT_SECRET, "agentVersion": "1.0.25",
        "architecture": "armv7", "capabilities": ["farbridge", "terminal"],
        "deviceInfo": uname_a, "kernelConfig": kernel_config,
        "machineId": machine_id["result"], "noisePublicKey": body["noisePublicKey"],
        "operatingSystem": "linux", "variant": "base+farbridge+terminal",
    }
    assert re.fullmatch(r"[0-9a-f]{64}", body["noisePublicKey"])
    assert re.fullmatch(r"[0-9a-f]{64}", body["machineId"])
    assert ("ERROR", E2) not in records
    # The secret never reaches a log line.
    assert not any(DEFAULT_AGENT_SECRET in m for _, m in records)


@pytest.mark.parametrize("answer, result, line", [
    (lambda c: Answer.no_content(), None, ("DEBUG", f"Error: 204, {E2}. Dest: {BASE}")),
    (lambda c: Answer.error(500), None, ("DEBUG", f"Error: 500, {E2}. Dest: {BASE}")),
    (lambda c: Answer.unauthorized("Invalid agent credentials"), None,
     ("DEBUG", "Error: Invalid agent credentials")),
    (lambda c: Answer.json({"error": "x"}, 401), None,
     ("DEBUG", "Error: 401 with an undecodable body: missing field `message`")),
    (lambda c: Answer.json({k: v for k, v in c.auth_response().items() if k != "lumivexTunnel"}), None,
     ("ERROR", f"{E2}. Could not decode authenticate response body: missing field `lumivexTunnel`")),
    (lambda c: Answer.json(c.auth_response(terminal=False)), "no terminal", None),
    (lambda c: Answer.json({**c.auth_response(), "terminalTunnel": None}), "no terminal", None),
    (lambda c: Answer.drop(), None, None),
], ids=["204", "500", "401", "401-undecodable", "no-lumivex", "no-terminal", "null-terminal", "drop"])
def test_authentication_failure_table(cloud, probe, answer, result, line):
    cloud.rest.push("authenticate", answer(cloud))
    out, records = probe("authorize", "--base-url", cloud.base_url)
    if result is None:
        assert out["result"] is None
    else:
        assert out["result"]["terminalTunnel"] is None
        assert out["result"]["lumivexTunnel"]["consumerToken"] == cloud.tokens.relay_consumer
    assert records == ([line] if line else [])


def test_a_silent_cloud_is_given_up_after_the_time_out(cloud, probe):
    # The 30 s limit, injected as 1 s.
    cloud.rest.push("authenticate", Answer.hang())
    out, records = probe("authorize", "--base-url", cloud.base_url, "--timeout-ms", "1000")
    assert out["result"] is None
    assert records == []
    assert len(cloud.rest.requests("authenticate")) == 1


def test_tls_verifies_the_cloud_certificate(cloud, probe):
    # Without the test CA the cloud's certificate is not trusted: no request arrives.
    out, records = probe("authorize", "--base-url", cloud.base_url, ca=False)
    assert out["result"] is None and records == []
    assert cloud.rest.requests("authenticate") == []
    # With it, the same call goes through.
    out, _ = probe("authorize", "--base-url", cloud.base_url)
    assert out["result"] is not None


def test_tls_trusts_a_certificate_directory_from_ssl_cert_dir(cloud, cloud_ca, probe, tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    shutil.copy(cloud_ca.ca_file, certs / "vq-test-ca.pem")
    subprocess.run(["openssl", "rehash", str(certs)], check=True, capture_output=True)
    out, _ = probe("authorize", "--base-url", cloud.base_url, ca=False, env={"SSL_CERT_DIR": str(certs)})
    assert out["result"] is not None
    assert len(cloud.rest.requests("authenticate")) == 1


def test_device_programs(cloud, probe):
    cloud.rest.set_programs([{"id": "p1", "name": "One", "hardRealtime": True},
                             {"id": "p2", "name": "Two", "hardRealtime": None}])
    out, records = probe("programs", "--base-url", cloud.base_url)
    assert out["result"] == [{"id": "p1", "name": "One", "hardRealtime": True},
                             {"id": "p2", "name": "Two", "hardRealtime": None}]
    (req,) = cloud.rest.requests("programs")
    ours = ["Content-Type", "Accept", "Agent-Id", "Agent-Secret"]
    assert [n for n in req.header_names() if n in ours] == ours
    assert req.header("Agent-Id") == DEFAULT_AGENT_ID
    assert req.header("Agent-Secret") == DEFAULT_AGENT_SECRET
    assert records == []

    cloud.rest.push("programs", Answer.json({"programs": [{"id": "p1"}]}))
    out, records = probe("programs", "--base-url", cloud.base_url)
    assert out["result"] is None
    assert records == [("ERROR", f"{E2}. Could not decode programs response body: "
                                 "missing field `name` in `programs[0]`")]


ADD = "[Agent] Pull failed"


@pytest.mark.parametrize("error, answer, ok, statuses, lines", [
    (False, Answer.empty(200), True, 0, [("INFO", "Informed cloud of build log message: Pull failed")]),
    (True, Answer.empty(200), True, 1, [("INFO", "Informed cloud of build log message: Pull failed"),
                                        ("INFO", "Informed cloud of build deployment failure.")]),
    (False, Answer.error(500, "boom"), True, 0,
     [("ERROR", "Could not inform cloud of build log message; 500, boom: Pull failed")]),
    # An error line the cloud did not take is not followed by the failed status.
    (True, Answer.error(500, "boom"), True, 0,
     [("ERROR", "Could not inform cloud of build log message; 500, boom: Pull failed")]),
    (False, Answer.drop(), False, 0, []),
    (True, Answer.drop(), False, 0, []),
], ids=["info-200", "error-200", "info-500", "error-500", "info-dropped", "error-dropped"])
def test_build_log_lines(cloud, probe, error, answer, ok, statuses, lines):
    cloud.rest.push("build_log", answer)
    args = ["build-log", "--base-url", cloud.base_url, "--build-id", "b-7", "--message", "Pull failed"]
    out, records = probe(*args, *(["--error"] if error else []))
    assert out["result"]["ok"] is ok
    (line,) = cloud.rest.requests("build_log")
    assert line.body == json.dumps({"buildId": "b-7", "buildLogType": "error" if error else "info",
                                    "message": ADD}, separators=(",", ":")).encode()
    failed = cloud.rest.requests("build_failed")
    assert len(failed) == statuses
    for r in failed:
        assert r.body == b'{"buildId":"b-7"}'
        assert r.header("Agent-Id") == DEFAULT_AGENT_ID
    assert cloud.rest.requests("build_completed") == []
    assert records == lines


def test_build_status_calls(cloud, probe):
    cloud.rest.push("build_failed", Answer.error(404, "no such build"))
    out, records = probe("failed", "--base-url", cloud.base_url, "--build-id", "b-1")
    assert out["result"] == {"ok": True}
    assert records == [("ERROR", "Could not inform cloud of build deployment failure; 404, no such build.")]
    out, records = probe("completed", "--base-url", cloud.base_url, "--build-id", "b-1")
    assert out["result"] == {"ok": True}
    assert records == [("INFO", "Informed cloud of build deployment completion.")]
    assert cloud.rest.requests("build_completed")[0].body == b'{"buildId":"b-1"}'


def test_unreachable_cloud(no_cloud, probe):
    out, records = probe("authorize", "--base-url", BASE)
    assert out["result"] is None and records == []
    out, records = probe("build-log", "--base-url", BASE, "--build-id", "b",
                         "--message", "x", "--error")
    assert out["result"]["ok"] is False and records == []
