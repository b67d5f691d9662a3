"""Self-update: the launcher in the agent and the update script it writes.

The launcher runs in the agent binary (the real systemd-run, which fails on
machines where systemd is not PID 1) and in the cc_probe driver (a recording
systemd-run placed first on PATH, a scratch script path). The script itself
runs for real under `unshare -m`, with scratch directories bind-mounted over
its fixed paths (/opt, /run, and /usr/local/bin for stand-ins of logger,
service and dpkg), against the simulated cloud's update routes over HTTPS.
"""

import base64
import fcntl
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import textwrap

import pytest
from cryptography.hazmat.primitives import serialization

from agent import LINE_RE, agent_env, write_config
from cloud import Answer
from cloud.server import DEFAULT_AGENT_ID, DEFAULT_AGENT_SECRET

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("VQ_BUILD_DIR", "")
CC_PROBE = os.path.join(BUILD_DIR, "tests", "tools", "cc_probe")
TEST_KEY = os.path.join(HERE, "..", "keys", "update-signing-test.key")
CHECK_PATH = "/api/agents/upgrade-agent/check"
DOWNLOAD_PATH = "/downloads/velquor-agent"
SCRIPT_PATH = "/tmp/velquor_auto_update.sh"


def _systemd_is_init() -> bool:
    return os.path.isdir("/run/systemd/system")


def _write_exe(path, text: str):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


# ---- the launcher ----

def _records(stderr: str) -> list:
    out = []
    for line in stderr.splitlines():
        m = LINE_RE.match(line)
        if m:
            out.append((m["level"], m["message"]))
        elif out:
            out[-1] = (out[-1][0], out[-1][1] + "\n" + line)
    return out


@pytest.fixture
def launcher(tmp_path, cloud_ca):
    if not os.path.exists(CC_PROBE):
        pytest.skip("VQ_BUILD_DIR does not hold tests/tools/cc_probe")
    workdir = tmp_path / "probe"
    write_config(str(workdir / "config" / "default.yml"),
                 {"agent_id": DEFAULT_AGENT_ID, "agent_secret": DEFAULT_AGENT_SECRET})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "systemd-run.calls"

    def run(systemd_run: str = None, path: str = None, script=None, timeout_ms=None):
        """systemd_run: the stand-in's shell body (it sees its arguments as "$@")."""
        if systemd_run is not None:
            _write_exe(bin_dir / "systemd-run",
                       "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + str(calls) + "\n" + systemd_run + "\n")
        env = agent_env(cloud_ca.ca_file, "debug")
        env["PATH"] = path if path is not None else f"{bin_dir}:{os.environ['PATH']}"
        args = [CC_PROBE, "self-update", "--script", str(script or tmp_path / "velquor_auto_update.sh")]
        if timeout_ms:
            args += ["--timeout-ms", str(timeout_ms)]
        done = subprocess.run(args, cwd=workdir, env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return _records(done.stderr)

    run.calls = calls
    run.bin_dir = bin_dir
    return run


def test_launcher_writes_the_script_and_starts_the_unit(launcher, tmp_path):
    target = tmp_path / "precious"
    target.write_text("keep me")
    script = tmp_path / "velquor_auto_update.sh"
    script.symlink_to(target)

    records = launcher("exit 0", script=script)
    assert records[0] == ("INFO", "Received self-update request. Writing update script and spawning systemd unit.")
    assert target.read_text() == "keep me"
    assert not script.is_symlink()
    text = script.read_text()
    assert text.startswith("#!/bin/bash\n")
    assert f"readonly CHECK_HOST='{os.environ['VQ_API_BASE_URL']}'" in text
    assert "{{" not in text
    mode = stat.S_IMODE(script.stat().st_mode)
    assert mode & 0o700 == 0o700 and mode & 0o066 == 0, oct(mode)

    args = launcher.calls.read_text().splitlines()
    assert re.fullmatch(r"--unit=velquor-auto-update-\d+-\d{13}", args[0]), args
    assert args[1:] == ["--collect", "--description=Velquor agent auto update", str(script)]
    unit = args[0][len("--unit="):]
    assert records[-1] == ("INFO", f"Auto-update systemd unit '{unit}' started successfully.")


@pytest.mark.parametrize("body, timeout_ms, expected", [
    ("echo ' unit out '; echo 'bus down' >&2; exit 3", None,
     "Failed to start auto-update systemd unit. status=exit status: 3 stdout='unit out' stderr='bus down'"),
    ("exec sleep 30", 500,
     "Failed to start auto-update systemd unit. status=signal: 9 stdout='' stderr=''"),
])
def test_launcher_reports_a_failing_systemd_run(launcher, body, timeout_ms, expected):
    records = launcher(body, timeout_ms=timeout_ms)
    assert records[-1] == ("ERROR", expected)


def test_launcher_without_systemd_run_says_so(launcher):
    only_chmod = launcher.bin_dir / "only-chmod"
    only_chmod.mkdir()
    os.symlink(shutil.which("chmod"), only_chmod / "chmod")
    records = launcher(path=str(only_chmod))
    assert records[-1] == ("ERROR", "Failed to run systemd-run for auto-update: No such file or directory")


def test_launcher_without_chmod_stops_before_systemd_run(launcher):
    _write_exe(launcher.bin_dir / "systemd-run", "#!/bin/bash\nexit 0\n")
    records = launcher(path=str(launcher.bin_dir))
    assert records[-1] == ("ERROR", "Failed to run chmod for auto-update script: No such file or directory")


def test_agent_acknowledges_self_update_after_a_failed_launch(cloud, agent_factory, tmp_path):
    env = {}
    if _systemd_is_init():  # make sure the launch fails, as it does where systemd is not init
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        _write_exe(bin_dir / "systemd-run", "#!/bin/sh\necho 'no systemd here' >&2\nexit 1\n")
        env["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    agent = agent_factory(env=env)
    agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=20)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
    try:
        mid = cloud.ms.deliver(conn, {"type": "request:self-update", "extra": 1})
        cloud.ms.wait_for_ack(mid, timeout=20)
        agent.wait_for_line("Received self-update request. Writing update script and spawning systemd unit.")
        failure = agent.wait_for_line("Failed to start auto-update systemd unit. status=exit status: 1 stdout=''",
                                      level="ERROR", timeout=5)
        assert not failure.message.endswith("stderr=''"), failure.message
        mode = stat.S_IMODE(os.lstat(SCRIPT_PATH).st_mode)
        assert mode & 0o066 == 0 and mode & 0o700 == 0o700
    finally:
        if os.path.lexists(SCRIPT_PATH):
            os.unlink(SCRIPT_PATH)


# ---- the script ----

def _sign(data: bytes) -> str:
    with open(TEST_KEY, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return base64.b64encode(key.sign(data)).decode()


def _agent_stub(version: str, variant: str = None, marker=None) -> bytes:
    lines = ["#!/bin/sh"]
    if marker:
        lines.append(f"touch '{marker}'")
    lines.append(f"echo '{version}'")
    if variant is not None:
        lines.append(f"echo 'variant: {variant}'")
    lines.append("echo 'capabilities: farbridge,terminal'")
    return ("\n".join(lines) + "\n").encode()


class Updater:
    """One scratch machine for the script: /opt, /run and /usr/local/bin of
    its own, the installed agent, and stand-ins that record what they see."""

    def __init__(self, root, cloud, cloud_ca, key=None, check_url=None):
        self.root = root
        self.cloud = cloud
        self.ca = cloud_ca.ca_file
        self.opt = root / "opt"
        self.agent_dir = self.opt / "velquor" / "agent"
        self.agent_dir.mkdir(parents=True)
        self.agent = self.agent_dir / "agent"
        self.run_dir = root / "run"
        self.run_dir.mkdir()
        self.bin = root / "bin"
        self.bin.mkdir()
        self.syslog = root / "syslog.jsonl"
        self.service_calls = root / "service.jsonl"
        self.arch = root / "arch"
        self.arch.write_text("amd64")
        self.service_status = root / "service-status"
        self.service_status.write_text("0")
        _write_exe(self.bin / "logger", textwrap.dedent(f"""\
            #!/usr/bin/python3
            import json, sys
            args = sys.argv[1:]
            rec = {{}}
            while args and args[0] in ("-t", "-p"):
                rec[args[0]] = args[1]
                args = args[2:]
            if args and args[0] == "--":
                args = args[1:]
            rec["message"] = " ".join(args)
            with open({str(self.syslog)!r}, "a") as f:
                f.write(json.dumps(rec) + "\\n")
            """))
        _write_exe(self.bin / "service", textwrap.dedent(f"""\
            #!/usr/bin/python3
            import json, sys
            with open({str(self.service_calls)!r}, "a") as f:
                f.write(json.dumps(sys.argv[1:]) + "\\n")
            sys.exit(int(open({str(self.service_status)!r}).read()))
            """))
        _write_exe(self.bin / "dpkg", f"#!/bin/sh\ncat '{self.arch}'\n")
        self.script = root / "velquor_auto_update.sh"
        args = [CC_PROBE, "update-script", "--out", str(self.script)]
        if key is not None:
            args += ["--key", key]
        if check_url is not None:
            args += ["--check-url", check_url]
        subprocess.run(args, check=True, timeout=30)
        self.install(_agent_stub("1.0.24", "base+farbridge+terminal"))

    def install(self, data: bytes):
        self.installed = data
        self.agent.write_bytes(data)
        self.agent.chmod(0o755)

    def url(self, path: str) -> str:
        return os.environ["VQ_API_BASE_URL"] + path

    def answer(self, answer: Answer):
        self.cloud.rest.set_default(("GET", CHECK_PATH), answer)

    def serve(self, data: bytes, status: int = 200):
        self.cloud.rest.set_default(("GET", DOWNLOAD_PATH),
                                    Answer.raw(data, status, content_type="application/octet-stream"))

    def run(self) -> int:
        env = {"PATH": "/usr/bin:/bin", "CURL_CA_BUNDLE": self.ca, "NO_PROXY": "127.0.0.1",
               "no_proxy": "127.0.0.1"}
        mounts = ("mount --bind \"$1\" /opt && mount --bind \"$2\" /run && "
                  "mount --bind \"$3\" /usr/local/bin && exec /bin/bash \"$4\"")
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mounts, "sh",
             str(self.opt), str(self.run_dir), str(self.bin), str(self.script)],
            env=env, capture_output=True, text=True, timeout=300)
        self.stderr = done.stderr
        return done.returncode

    def log(self) -> list:
        if not self.syslog.exists():
            return []
        return [json.loads(line) for line in self.syslog.read_text().splitlines()]

    def messages(self, priority=None) -> list:
        prefix = "[Velquor Updater] "
        out = []
        for rec in self.log():
            assert rec["-t"] == "velquor-updater" and rec["message"].startswith(prefix), rec
            if priority is None or rec["-p"] == priority:
                out.append(rec["message"][len(prefix):])
        return out

    def services(self) -> list:
        if not self.service_calls.exists():
            return []
        return [json.loads(line) for line in self.service_calls.read_text().splitlines()]

    def leftovers(self) -> list:
        return [p.name for p in self.agent_dir.iterdir() if p.name.startswith(".agent.update.")]


@pytest.fixture
def updater(tmp_path, cloud, cloud_ca):
    if not os.path.exists(CC_PROBE):
        pytest.skip("VQ_BUILD_DIR does not hold tests/tools/cc_probe")
    return lambda key=None, check_url=None: Updater(tmp_path, cloud, cloud_ca, key, check_url)


def _checks(cloud) -> list:
    return cloud.rest.requests(CHECK_PATH)


def _downloads(cloud) -> list:
    return cloud.rest.requests(DOWNLOAD_PATH)


def _update_answer(u, version="1.0.25", data=None, signature="sign", url=None):
    answer = {"hasLatest": False, "latestVersion": version, "downloadUrl": url or u.url(DOWNLOAD_PATH)}
    if signature == "sign":
        answer["signature"] = _sign(data)
    elif signature is not None:
        answer["signature"] = signature
    return Answer.json(answer)


def test_script_replaces_the_agent_and_restarts_the_service(updater, cloud):
    u = updater()
    new = open(os.environ.get("VQ_AGENT_BIN") or os.path.join(BUILD_DIR, "agent"), "rb").read()
    u.serve(new)
    u.answer(_update_answer(u, "1.0.25", new))
    assert u.run() == 0, (u.messages(), u.stderr)
    assert u.agent.read_bytes() == new
    assert os.access(u.agent, os.X_OK)
    assert u.services() == [["velquor", "restart"]]
    assert u.leftovers() == []
    msgs = u.messages()
    assert msgs[0] == "Updater started. Agent path: /opt/velquor/agent/agent"
    assert "Mapped package architecture 'amd64' to agent architecture 'amd64'" in msgs
    assert "Current agent version: 1.0.24 (variant: base+farbridge+terminal)" in msgs
    assert f"Downloaded replacement agent binary. Size: {len(new)} bytes" in msgs
    assert "Downloaded agent binary verified as version 1.0.25" in msgs
    assert msgs[-1] == "Update to 1.0.25 completed successfully. Velquor service restarted."
    assert u.messages("user.err") == []
    assert _checks(cloud)[0].query == \
        "currentVersion=1.0.24&architecture=amd64&variant=base%2Bfarbridge%2Bterminal"


# Each case: how to set the machine up, the exit status, the line that must
# be logged, and whether the script may have reached the download.
def _case_lock_held(u):
    fd = os.open(u.run_dir / "velquor-updater.lock", os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    u.held = fd


def _case_latest(u):
    u.answer(Answer.json({"hasLatest": True, "latestVersion": "1.0.24", "downloadUrl": ""}))


def _case_no_variant(u):
    u.install(_agent_stub("1.0.24"))
    _case_latest(u)


def _case_armhf(u):
    u.arch.write_text("armhf")
    _case_latest(u)


def _case_unsupported_arch(u):
    u.arch.write_text("i386")


def _case_http_url(u):
    data = _agent_stub("1.0.25")
    u.serve(data)
    u.answer(_update_answer(u, data=data, url=u.url(DOWNLOAD_PATH).replace("https://", "http://")))


def _case_not_json(u):
    u.answer(Answer.text("<html>maintenance</html>", 503))


def _case_404(u):
    data = _agent_stub("1.0.25")
    u.serve(b"not here", 404)
    u.answer(_update_answer(u, data=data))


def _marker(u):
    return u.root / "staging-ran"


def _case_bad_signature(u):
    data = _agent_stub("1.0.25", marker=_marker(u))
    u.serve(data)
    u.answer(_update_answer(u, data=data + b"tampered"))


def _case_missing_signature(u):
    data = _agent_stub("1.0.25", marker=_marker(u))
    u.serve(data)
    u.answer(_update_answer(u, data=data, signature=None))


def _case_signature_not_base64(u):
    data = _agent_stub("1.0.25", marker=_marker(u))
    u.serve(data)
    u.answer(_update_answer(u, data=data, signature="%%%not base64%%%"))


def _case_other_key(u):
    data = _agent_stub("1.0.25", marker=_marker(u))
    u.serve(data)
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    u.answer(_update_answer(u, data=data, signature=base64.b64encode(Ed25519PrivateKey.generate().sign(data)).decode()))


def _case_version_mismatch(u):
    data = _agent_stub("1.0.25")
    u.serve(data)
    u.answer(_update_answer(u, "1.0.26", data))


def _case_empty_latest_version(u):
    data = _agent_stub("1.0.25")
    u.serve(data)
    u.answer(_update_answer(u, "", data))


def _case_shell_in_answer(u):
    marker = _marker(u)
    u.answer(Answer.json({"hasLatest": "$(touch " + str(marker) + ")", "latestVersion": "`touch " + str(marker) + "`",
                          "downloadUrl": u.url(DOWNLOAD_PATH) + "$(touch " + str(marker) + ")",
                          "signature": "$(touch " + str(marker) + ")"}))


def _case_agent_not_executable(u):
    u.agent.chmod(0o644)


def _case_agent_silent(u):
    u.install(b"#!/bin/sh\nexit 0\n")


def _case_empty_download(u):
    u.serve(b"")
    u.answer(_update_answer(u, data=b""))


def _case_download_without_version(u):
    data = b"#!/bin/sh\nexit 0\n"
    u.serve(data)
    u.answer(_update_answer(u, data=data))


def _case_restart_fails(u):
    _case_empty_latest_version(u)
    u.service_status.write_text("1")


def _case_leftovers(u):
    (u.agent_dir / ".agent.update.123").write_text("old")
    (u.agent_dir / ".agent.update.x y").write_text("old")
    _case_latest(u)



SCRIPT_CASES = [
    # id, set-up, status, line (priority, text), installed agent afterwards (None: unchanged)
    ("up-to-date", _case_latest, 0, ("user.info", "Agent is already on the latest version. No update required.")),
    ("no-variant", _case_no_variant, 0, ("user.info", "Current agent version: 1.0.24 (variant: pre-manifest)")),
    ("armhf", _case_armhf, 0, ("user.info", "Mapped package architecture 'armhf' to agent architecture 'armv7'")),
    ("unsupported-arch", _case_unsupported_arch, 1, ("user.err", "Unsupported package architecture: i386")),
    ("lock-held", _case_lock_held, 0, ("user.info", "Another updater already holds the lock. Nothing to do.")),
    ("leftovers", _case_leftovers, 0, ("user.info", "Agent is already on the latest version. No update required.")),
    ("agent-not-executable", _case_agent_not_executable, 1,
     ("user.err", "Agent binary is missing or not executable at /opt/velquor/agent/agent")),
    ("agent-silent", _case_agent_silent, 1, ("user.err", "Could not determine current agent version")),
    ("http-url", _case_http_url, 1,
     ("user.err", "Upgrade is required, but Brimcove returned no usable download URL")),
    ("not-json", _case_not_json, 1,
     ("user.err", "Upgrade is required, but Brimcove returned no usable download URL")),
    ("shell-in-answer", _case_shell_in_answer, 1, ("user.err", re.compile(r"^Agent binary download failed: "))),
    ("download-404", _case_404, 1, ("user.err", re.compile(r"^Agent binary download failed: .*404"))),
    ("bad-signature", _case_bad_signature, 1,
     ("user.err", "Downloaded agent binary failed signature verification. Refusing to update.")),
    ("other-key", _case_other_key, 1,
     ("user.err", "Downloaded agent binary failed signature verification. Refusing to update.")),
    ("missing-signature", _case_missing_signature, 1,
     ("user.err", "The upgrade check response carries no signature. Refusing to update.")),
    ("signature-not-base64", _case_signature_not_base64, 1,
     ("user.err", "The signature of the downloaded agent binary is not valid Base64. Refusing to update.")),
    ("empty-download", _case_empty_download, 1,
     ("user.err", re.compile(r"^Downloaded agent binary is missing or empty at /opt/velquor/agent/\.agent\.update\.\d+$"))),
    ("download-without-version", _case_download_without_version, 1,
     ("user.err", "Downloaded agent binary failed version check")),
    ("version-mismatch", _case_version_mismatch, 1,
     ("user.err", "Downloaded agent binary version '1.0.25' does not match expected '1.0.26'")),
    ("empty-latest-version", _case_empty_latest_version, 0,
     ("user.info", "Update to 1.0.25 completed successfully. Velquor service restarted.")),
    ("restart-fails", _case_restart_fails, 1,
     ("user.err", "Failed to restart velquor service after replacement")),
]


@pytest.mark.parametrize("setup, status, line", [c[1:] for c in SCRIPT_CASES], ids=[c[0] for c in SCRIPT_CASES])
def test_script_cases(updater, cloud, setup, status, line):
    u = updater()
    setup(u)
    try:
        code = u.run()
    finally:
        if hasattr(u, "held"):
            os.close(u.held)
    assert code == status, (u.messages(), u.stderr)
    priority, text = line
    found = u.messages(priority)
    if isinstance(text, str):
        assert text in found, (found, u.stderr)
    else:
        assert any(text.search(m) for m in found), (found, u.stderr)
    errors = u.messages("user.err")
    assert len(errors) == (1 if status else 0), errors
    if setup in (_case_empty_latest_version, _case_restart_fails):
        assert u.agent.read_bytes() == _agent_stub("1.0.25")
    else:
        assert u.agent.read_bytes() == u.installed
    assert not _marker(u).exists(), "the cloud's answer or an unverified download was run"
    assert u.leftovers() == []
    if setup in (_case_lock_held, _case_agent_not_executable, _case_agent_silent):
        assert _checks(cloud) == []
    if setup in (_case_missing_signature, _case_latest, _case_no_variant):
        assert _downloads(cloud) == []
    if setup is _case_no_variant:
        assert _checks(cloud)[0].query == "currentVersion=1.0.24&architecture=amd64"
    if setup is _case_armhf:
        assert "architecture=armv7" in _checks(cloud)[0].query


def test_script_ends_when_the_check_request_fails(updater, cloud):
    # A port held but not listening: the connection is refused.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        u = updater(check_url=f"https://127.0.0.1:{held.getsockname()[1]}")
        assert u.run() == 1
    errors = u.messages("user.err")
    assert len(errors) == 1 and errors[0].startswith("Upgrade check request failed: curl: (7)"), errors
    assert u.agent.read_bytes() == u.installed
    assert not any(m.startswith("Upgrade check response") for m in u.messages())


def test_script_without_a_built_in_key_refuses_every_update(updater, cloud):
    u = updater(key="")
    data = _agent_stub("1.0.25")
    u.serve(data)
    u.answer(_update_answer(u, data=data))
    assert u.run() == 1
    assert u.messages("user.err") == ["No update signing key was built into this agent. Refusing to update."]
    assert _downloads(cloud) == []
    assert u.agent.read_bytes() == u.installed


# The build refuses settings that could break out of the script's quotes, or
# that would let it download over plain HTTP; it stops before compiling anything.
@pytest.mark.parametrize("setting, value", [
    ("VQ_UPDATE_CHECK_URL", "https://updates.example/';touch /tmp/vq-pwned;'"),
    ("VQ_UPDATE_CHECK_URL", "https://updates.example/$(id)"),
    ("VQ_UPDATE_CHECK_URL", "http://updates.example"),
    ("VQ_UPDATE_CHECK_URL", "https://updates.example/"),
    ("VQ_UPDATE_PUBLIC_KEY", "MCowBQYDK2VwAyEAenXO'CCZEZKsoXUyNF5Y+J769LdMgCa3UKhnVoK2jV0="),
    ("VQ_UPDATE_PUBLIC_KEY", "MCowBQYDK2VwAyEAenXOCCZEZKsoXUyNF5Y+J769LdMgCa3UKhnVoK2jV0="),
])
def test_configure_refuses_update_settings_that_would_break_the_script(tmp_path, setting, value):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    done = subprocess.run(["cmake", "-S", os.path.join(HERE, "..", ".."), "-B", str(tmp_path / "build"),
                           "-G", "Ninja", f"-D{setting}={value}"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode != 0, done.stdout
    assert f"{setting} must be" in done.stdout + done.stderr, done.stderr
    assert not os.path.exists(tmp_path / "build" / "generated" / "auto_update_script.hpp")


def test_built_in_key_is_the_test_key_pair(tmp_path):
    """The test preset's key must match tests/keys, or every signed update above is refused."""
    if not os.path.exists(CC_PROBE):
        pytest.skip("VQ_BUILD_DIR does not hold tests/tools/cc_probe")
    script = tmp_path / "script.sh"
    subprocess.run([CC_PROBE, "update-script", "--out", str(script)], check=True, timeout=30)
    with open(TEST_KEY, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(os.path.join(HERE, "..", "keys", "update-signing-test.pub")) as f:
        pem_body = "".join(l.strip() for l in f if not l.startswith("-----"))
    assert base64.b64encode(der).decode() == pem_body
    assert f"readonly PUBLIC_KEY='{pem_body}'" in script.read_text()
