"""The WireGuard refresh: the real wg-quick (falling back to wireguard-go on
kernels without the module), sudo and ip, against the simulated cloud.

Runs that touch an interface go through the cc_probe driver, which runs the
agent's refresh code with a unique interface name and a scratch configuration
directory; the agent binary itself is tested for how the runs are started.
"""

import base64
import datetime
import os
import stat
import subprocess
import time

import pytest

from agent import LINE_RE, agent_env, write_config
from cloud import Answer
from cloud.server import DEFAULT_AGENT_ID, DEFAULT_AGENT_SECRET

BUILD_DIR = os.environ.get("VQ_BUILD_DIR", "")
CC_PROBE = os.path.join(BUILD_DIR, "tests", "tools", "cc_probe")

RESTARTED = "Wireguard interface restarted successfully"
FILE_FAILED = "Could not update local Wireguard interface configuration file"
RESTART_FAILED = "Could not restart the local Wireguard interface"


def _wg(*args, stdin=None) -> str:
    return subprocess.run(["wg", *args], input=stdin, capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


def _link_exists(name: str) -> bool:
    return subprocess.run(["ip", "link", "show", name], capture_output=True, timeout=30).returncode == 0


def _config_text(marker: str) -> tuple:
    """A wg-quick file without DNS (no resolvconf needed) and without an
    endpoint (no packet leaves the machine); PostUp proves it ran as sent."""
    private = _wg("genkey")
    peer = _wg("pubkey", stdin=_wg("genkey") + "\n")
    text = ("[Interface]\n"
            f"PrivateKey = {private}\n"
            f"PostUp = touch {marker}\n"
            "\n[Peer]\n"
            f"PublicKey = {peer}\n"
            "AllowedIPs = 198.51.100.7/32\n")
    return text.encode(), private


class Probe:
    def __init__(self, tmp_path, cloud_ca, name):
        self.name = name
        self.workdir = tmp_path / "probe"
        self.conf_dir = tmp_path / "wireguard"
        self.conf_file = self.conf_dir / f"{name}.conf"
        write_config(str(self.workdir / "config" / "default.yml"),
                     {"agent_id": DEFAULT_AGENT_ID, "agent_secret": DEFAULT_AGENT_SECRET})
        self.env = agent_env(cloud_ca.ca_file, "debug")

    def run(self, *extra) -> list:
        """One refresh run (at noon unless told otherwise); the log as (level, message) pairs."""
        extra = extra or ("--local-time", "12:00")
        done = subprocess.run(
            [CC_PROBE, "wireguard", "--interface", self.name, "--config-dir", str(self.conf_dir),
             "--settle-ms", "100", *extra],
            cwd=self.workdir, env=self.env, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        records = []
        for line in done.stderr.splitlines():
            m = LINE_RE.match(line)
            if m:
                records.append((m["level"], m["message"]))
            elif records:
                level, message = records[-1]
                records[-1] = (level, message + "\n" + line)
        return records


@pytest.fixture
def probe(tmp_path, cloud_ca):
    if not os.path.exists(CC_PROBE):
        pytest.skip("VQ_BUILD_DIR does not hold tests/tools/cc_probe")
    name = f"vqt{os.getpid() % 100000}{int(time.time() * 1000) % 1000}"[:15]
    p = Probe(tmp_path, cloud_ca, name)
    yield p
    if _link_exists(name):
        subprocess.run(["ip", "link", "delete", "dev", name], capture_output=True, timeout=30)


def _messages(records, level=None):
    return [m for lv, m in records if level is None or lv == level]


def _serve_config(cloud, text: bytes):
    cloud.rest.set_default("wireguard_config",
                           Answer.json({"wireguardConfigFile": base64.b64encode(text).decode()}))


def test_configuration_from_the_cloud_brings_the_interface_up_and_replaces_it(cloud, probe, tmp_path):
    first, first_key = _config_text(tmp_path / "first-up")
    _serve_config(cloud, first)
    records = probe.run()
    assert RESTARTED in _messages(records, "INFO"), records
    assert f"Could not find interface {probe.name} to bring down." in _messages(records)
    assert probe.conf_file.read_bytes() == first
    assert stat.S_IMODE(probe.conf_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(probe.conf_dir.stat().st_mode) == 0o700
    assert _link_exists(probe.name)
    assert _wg("show", probe.name, "private-key") == first_key
    assert (tmp_path / "first-up").exists()
    state = cloud.rest.wait_for("local_state")
    assert isinstance(state.json()["localRouteTable"], list)
    assert "Informed cloud of local system state." in _messages(records)
    notice = cloud.rest.wait_for("relay_changes_completed")
    assert notice.header("Agent-Id") == DEFAULT_AGENT_ID
    assert "Informed cloud that the latest relay configuration requests have been met." in _messages(records)
    assert [r.endpoint for r in cloud.rest.requests() if r.endpoint != "authenticate"] == \
        ["local_state", "wireguard_config", "relay_changes_completed"]

    # A new configuration takes the running interface down and up again.
    second, second_key = _config_text(tmp_path / "second-up")
    _serve_config(cloud, second)
    records = probe.run()
    assert RESTARTED in _messages(records)
    assert not any("Could not find interface" in m for m in _messages(records))
    assert probe.conf_file.read_bytes() == second
    assert _wg("show", probe.name, "private-key") == second_key
    assert len(cloud.rest.requests("relay_changes_completed")) == 2


def test_bad_configurations_leave_the_interface_and_the_file_alone(cloud, probe, tmp_path):
    good, key = _config_text(tmp_path / "up")
    _serve_config(cloud, good)
    assert RESTARTED in _messages(probe.run())
    before = probe.conf_file.stat()

    cases = [
        ("invalid Base64", Answer.json({"wireguardConfigFile": "not*base64"}),
         [FILE_FAILED, RESTART_FAILED]),
        ("missing member", Answer.json({"config": "x"}),
         ["VQR-E10015 - Could not make successful API request to get latest Wireguard config.. "
          "Error: missing or invalid field `wireguardConfigFile`"]),
        ("status 500", Answer.error(500),
         ["VQR-E10015 - Could not make successful API request to get latest Wireguard config.. "
          "Status code of 500."]),
    ]
    for label, answer, errors in cases:
        cloud.rest.set_default("wireguard_config", answer)
        records = probe.run()
        for line in errors:
            assert line in _messages(records, "ERROR"), (label, records)
        assert not any("Bringing down interface" in m for m in _messages(records)), label
        assert _link_exists(probe.name), label
        assert _wg("show", probe.name, "private-key") == key, label
        assert probe.conf_file.read_bytes() == good, label
        assert probe.conf_file.stat().st_mtime_ns == before.st_mtime_ns, label
    assert len(cloud.rest.requests("relay_changes_completed")) == 1


def test_an_interface_that_will_not_go_down_is_removed_before_the_bring_up(cloud, probe, tmp_path):
    first, _ = _config_text(tmp_path / "first-up")
    _serve_config(cloud, first)
    assert RESTARTED in _messages(probe.run())
    # Without its file wg-quick cannot take the interface down.
    probe.conf_file.unlink()
    second, second_key = _config_text(tmp_path / "second-up")
    _serve_config(cloud, second)
    records = probe.run()
    assert any(m.startswith("VQR-E10012 - Could not bring down the Wireguard interface.. ")
               for m in _messages(records, "ERROR")), records
    assert f"Removed interface {probe.name} after it could not be brought down." in _messages(records)
    assert RESTARTED in _messages(records)
    assert _wg("show", probe.name, "private-key") == second_key


def test_a_configuration_wg_quick_refuses_is_logged_with_its_error_and_sends_no_notice(cloud, probe):
    # Well-formed Base64, so it is written as sent; wg-quick up then fails on the key.
    refused = b"[Interface]\nPrivateKey = not-a-key\n"
    _serve_config(cloud, refused)
    records = probe.run()
    errors = _messages(records, "ERROR")
    up = [m for m in errors if m.startswith("VQR-E10013 - Could not bring up the Wireguard interface.. ")]
    assert len(up) == 1 and "Key is not the correct length or format" in up[0], records
    assert RESTART_FAILED in errors
    assert FILE_FAILED not in errors
    assert RESTARTED not in _messages(records)
    assert probe.conf_file.read_bytes() == refused
    assert not cloud.rest.requests("relay_changes_completed")


def test_a_failed_local_state_report_does_not_stop_the_run(cloud, probe, tmp_path):
    cloud.rest.set_default("local_state", Answer.error(503))
    good, _ = _config_text(tmp_path / "up")
    _serve_config(cloud, good)
    records = probe.run()
    assert "VQR-E10011 - Cannot notify the server of the local system state. Status code of 503." in \
        _messages(records, "ERROR")
    assert RESTARTED in _messages(records)


def test_quiet_window_does_nothing(cloud, probe):
    for clock, runs in (("05:00", False), ("05:02", False), ("04:59", True), ("05:03", True)):
        cloud.reset()
        records = probe.run("--local-time", clock)
        assert ("Initiating request to get latest Wireguard config." in _messages(records)) == runs, clock
        assert bool(cloud.rest.requests("local_state")) == runs, clock
        if not runs:
            assert records == [], clock


# ---- the agent binary: how runs are started ----

def _tz_at(hour: int, minute: int) -> str:
    """A POSIX TZ under which the local time now is hour:minute:00, to the second."""
    now = datetime.datetime.now(datetime.timezone.utc)
    offset = (now.hour * 3600 + now.minute * 60 + now.second - (hour * 3600 + minute * 60)) % (24 * 3600)
    return f"VQT+{offset // 3600}:{offset // 60 % 60:02d}:{offset % 60:02d}"


def test_return_to_online_and_the_command_each_start_a_run(cloud, agent_factory):
    agent = agent_factory(env={"TZ": _tz_at(12, 0)})
    agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=20)
    agent.wait_for_line("Initiating request to get latest Wireguard config.", timeout=10)
    cloud.rest.wait_for("local_state")
    # The simulated cloud has no configuration for this agent by default.
    agent.wait_for_line("VQR-E10015 - Could not make successful API request to get latest Wireguard config.. "
                        "Status code of 404.", level="ERROR", timeout=10)

    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
    mark = agent.mark()
    mid = cloud.ms.deliver(conn, {"type": "wireguard:let-latest-config"})
    cloud.ms.wait_for_ack(mid, timeout=10)
    agent.wait_for_line("Responding to request to get latest Wireguard config.", start=mark, timeout=10)
    agent.wait_for_line("Initiating request to get latest Wireguard config.", start=mark, timeout=10)
    cloud.rest.wait_for("wireguard_config", count=2)
    assert not cloud.rest.requests("relay_changes_completed")


def test_quiet_window_in_local_time_starts_no_run(cloud, agent_factory):
    # 05:00:00 when the agent starts: three minutes of quiet window for the
    # return to online and the command, whatever the hour here.
    agent = agent_factory(env={"TZ": _tz_at(5, 0)})
    agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=20)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
    mid = cloud.ms.deliver(conn, {"type": "wireguard:let-latest-config"})
    cloud.ms.wait_for_ack(mid, timeout=10)
    agent.wait_for_line("Responding to request to get latest Wireguard config.", timeout=10)
    time.sleep(1.0)
    assert not agent.find("Initiating request to get latest Wireguard config.")
    assert not cloud.rest.requests("local_state")
    assert not cloud.rest.requests("wireguard_config")
