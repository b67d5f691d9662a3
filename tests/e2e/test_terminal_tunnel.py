"""The terminal tunnel end to end: the agent binary, the simulated message service, real
pseudo-terminals and shells, and an independent Noise initiator as the cloud's client."""

import json
import os
import re
import stat
import struct
import time
import uuid

import pytest

from cloud import capability
from terminal_client import CLOSE, DATA, PING, TerminalClient, envelope

CONNECTED = "Terminal tunnel connected"


def top_level_values(path) -> dict:
    """The top-level `key: value` lines of the configuration file, quotes removed."""
    values = {}
    for line in open(path).read().splitlines():
        m = re.match(r'^([A-Za-z_]+):\s*(.*)$', line)
        if m:
            values[m.group(1)] = m.group(2).strip().strip('"')
    return values


def public_key(cloud) -> bytes:
    body = cloud.rest.wait_for("authenticate").json()
    return bytes.fromhex(body["noisePublicKey"])


# The agent's shells are login shells of root, so they read this machine's
# root profile. Where that profile runs `pyenv rehash` (as on the CI image),
# the shells of one test take turns on pyenv's lock, and a shell killed
# mid-rehash leaves the lock file behind; every later login shell would then
# wait up to a minute for it before it reads a command. The agent's shells
# inherit its environment, so the agent gets PYENV_REHASH_TIMEOUT=0: a shell
# that finds the lock taken skips the rehash instead of waiting.
SHELL_ENV = {"PYENV_REHASH_TIMEOUT": "0"}
PYENV_LOCK = os.path.expanduser("~root/.pyenv/shims/.pyenv-shim")


def clear_stale_pyenv_lock(older_than: float):
    try:
        if time.time() - os.stat(PYENV_LOCK).st_mtime > older_than:
            os.unlink(PYENV_LOCK)
    except FileNotFoundError:
        pass


@pytest.fixture(autouse=True)
def no_stale_pyenv_lock():
    clear_stale_pyenv_lock(older_than=5)
    yield
    # Torn down after the test's agents have stopped: a lock left now belongs to a shell
    # that was hung up mid-rehash (bash runs no EXIT trap on SIGHUP), so it is stale.
    clear_stale_pyenv_lock(older_than=0)


@pytest.fixture
def terminal(cloud, agent_factory):
    """A started agent whose terminal tunnel is connected, and a client for it."""
    def make(**kwargs):
        kwargs["env"] = {**SHELL_ENV, **(kwargs.get("env") or {})}
        agent = agent_factory(**kwargs)
        agent.wait_for_line(CONNECTED, timeout=40)
        return agent, TerminalClient(cloud), public_key(cloud)
    return make


def token(cloud, sid, **kwargs) -> str:
    return capability.issue(cloud.agent_secret, sid.decode() if isinstance(sid, bytes) else sid, **kwargs)


def test_shell_session_from_handshake_to_close(cloud, terminal):
    agent, client, pub = terminal()
    t = client.tunnel(pub, tag=0x8000_0001)
    sid = b"sess-1"
    assert t.open(sid, token(cloud, sid), cols=100, rows=30) == 0
    t.resize(sid, 132, 50)
    t.send_data(sid, b"stty size; echo out-$((6*7))\n")
    text = t.read_until(sid, r"out-42")
    assert "50 132" in text
    t.send_data(sid, b"exit\n")
    assert t.wait_closed(sid)

    # Every consumer message was acknowledged exactly once, in the agent's form.
    for mid in client.message_ids:
        conn, frame = cloud.ms.wait_for_ack(mid)
        assert conn.topic == client.requests
        assert frame.data == json.dumps({"messageId": mid, "ack": True}, separators=(",", ":"))
    acks = [obj["messageId"] for _, obj in cloud.ms.acks()]
    assert sorted(acks) == sorted(client.message_ids)
    # Producer messages carry only the payload; every envelope carries the handshake's tag.
    for p in cloud.ms.published(topic=client.responses):
        assert list(p.json()) == ["payload"]
        assert struct.unpack(">I", p.payload[18:22])[0] == 0x8000_0001
    # Logged once each; the line may reach the test after the frame it tells of.
    for first in ("Terminal: received first inbound frame (", "Terminal: sent first outbound frame ("):
        agent.wait_for_line(first)
        assert len(agent.find(first)) == 1
    conn = cloud.ms.wait_for_connection("consumer", topic=client.requests)
    assert conn.subscription == f"terminal-agent-{cloud.agent_id}"
    assert conn.query["subscriptionType"] == "Key_Shared" and conn.query["receiverQueueSize"] == "100"


def test_tokens_and_limits(cloud, terminal):
    agent, client, pub = terminal()
    t = client.tunnel(pub)
    now = int(time.time())
    good = token(cloud, "ok-1")
    header, payload, sig = good.split(".")
    flipped = payload[:-3] + ("A" if payload[-3] != "A" else "B") + payload[-2:]
    cases = [
        # (session id, token, status)
        ("ok-1", good, 0),
        ("exp-now", token(cloud, "exp-now", exp=now), 1),
        ("exp-past", token(cloud, "exp-past", exp=now - 10), 1),
        ("exp-float", token(cloud, "exp-float", exp=float(now + 300)), 1),
        ("exp-exp", token(cloud, "exp-exp", exp=1.7e10), 1),
        ("exp-str", token(cloud, "exp-str", exp=str(now + 300)), 1),
        ("exp-huge", token(cloud, "exp-huge", exp=2**63), 1),
        ("sid-other", token(cloud, "someone-else"), 1),
        ("four", token(cloud, "four") + ".x", 1),
        ("changed", f"{header}.{flipped}.{sig}", 1),
        ("padded", token(cloud, "padded") + "=", 1),
        ("no-jti", token(cloud, "no-jti", jti=None), 1),
        ("num-jti", token(cloud, "num-jti", jti=7), 1),
        ("svc", token(cloud, "svc", svc="shell"), 1),
        ("empty", "", 1),
        ("other-key", capability.issue("another secret", "other-key"), 1),
        ("odd-header", token(cloud, "odd-header", header_part="!!not-base64!!"), 0),
    ]
    for sid, tok, status in cases:
        assert t.open(sid.encode(), tok) == status, sid
    # A 5-byte OPEN is 80x24 with an empty token.
    t.send_frame(2, b"short", b"\x00\x50\x00\x18\x00")
    assert t.wait_frame(6, b"short")[2] == b"\x01"

    # A replayed token is refused once its session is gone, on this tunnel and on the next
    # connection of the tunnel task.
    t.close_session(b"ok-1")
    t.close_session(b"odd-header")
    assert t.open(b"ok-1", good) == 1
    # The refusal reaches the client before its log line may reach the test.
    agent.wait_for_line(re.compile(r"Capability token refused: replayed jti"), level="DEBUG")
    assert not any(good in line or payload in line for line in agent.lines()), "a token reached the log"

    # Limits: 4 sessions a tunnel, 8 in all, 4 tunnels.
    for i in range(4):
        assert t.open(f"a{i}".encode(), token(cloud, f"a{i}")) == 0
    assert t.open(b"a4", token(cloud, "a4")) == 2
    t2 = client.tunnel(pub)
    for i in range(4):
        assert t2.open(f"b{i}".encode(), token(cloud, f"b{i}")) == 0
    t3 = client.tunnel(pub)
    assert t3.open(b"c0", token(cloud, "c0")) == 3
    client.tunnel(pub)
    mark = agent.mark()
    fifth = TerminalClient(cloud)
    from terminal_client import Tunnel
    t5 = Tunnel(fifth, os.urandom(16))
    assert not t5.handshake(pub, timeout=3)
    agent.wait_for_line("terminal: refusing new tunnel, 4 already connected (max_tunnels)", level="WARN", start=mark)

    # The tunnel task reconnects; the replay cache outlives the connection.
    conn = cloud.ms.wait_for_connection("consumer", topic=client.requests)
    mark = agent.mark()
    cloud.ms.close(conn)
    agent.wait_for_line("Terminal tunnel disconnected; reconnecting", start=mark)
    agent.wait_for_line(CONNECTED, start=mark, timeout=30)
    fresh = TerminalClient(cloud)
    fresh._cursor = len(cloud.ms.published(topic=fresh.responses))
    t6 = fresh.tunnel(pub)
    assert t6.open(b"ok-1", good) == 1
    assert t6.open(b"again", token(cloud, "again")) == 0


def test_takeover_is_refused_and_other_tunnels_survive_faults(cloud, terminal, tmp_path):
    agent, client, pub = terminal()
    marker = f"/tmp/vq-takeover-{uuid.uuid4().hex}"
    owner = client.tunnel(pub)
    sid = b"owned"
    tok = token(cloud, sid)
    assert owner.open(sid, tok) == 0
    owner.send_data(sid, b"echo owner-$((2*3))\n")
    owner.read_until(sid, "owner-6")

    # A handshake for the tunnel id that fails leaves the connected tunnel as it was.
    mark = agent.mark()
    client.send(envelope(1, owner.tid, 9, os.urandom(48)))
    agent.wait_for_line("terminal: handshake failed, keeping the connected tunnel: ", level="WARN", start=mark)
    owner.send_data(sid, b"echo kept-$((3*3))\n")
    owner.read_until(sid, "kept-9")

    # Another party handshakes the same tunnel id: it can neither reopen nor type into the
    # owner's session, nor read its output.
    mark = agent.mark()
    thief_client = TerminalClient(cloud)
    thief_client._cursor = len(cloud.ms.published(topic=thief_client.responses))
    from terminal_client import Tunnel
    thief = Tunnel(thief_client, owner.tid)
    assert thief.handshake(pub)
    for tok_try in ["", token(cloud, "owned-not"), token(cloud, "owned", exp=int(time.time()))]:
        assert thief.open(sid, tok_try) == 1
    thief.send_data(sid, f"touch {marker}\n".encode())
    thief.resize(sid, 10, 10)
    assert thief.open(b"thief-own", token(cloud, "thief-own")) == 0
    thief.send_data(b"thief-own", b"echo thief-$((5+5))\n")
    thief.read_until(b"thief-own", "thief-10")
    time.sleep(1)
    assert not os.path.exists(marker)
    assert not thief.text(sid)

    # The owner handshakes again and takes its session back with its token.
    client._cursor = len(cloud.ms.published(topic=client.responses))
    client._queues[owner.tid].clear()
    assert owner.handshake(pub)
    assert owner.open(sid, tok) == 0
    owner.output[sid].clear()
    owner.send_data(sid, b"echo back-$((40+2))\n")
    owner.read_until(sid, "back-42")

    # A PING too large to echo in one frame is dropped with a warning; everything goes on.
    other = client.tunnel(pub)
    assert other.open(b"other", token(cloud, "other")) == 0
    mark = agent.mark()
    owner.send_fragmented(PING, sid, os.urandom(70000))
    agent.wait_for_line(re.compile(r"terminal: dropping outbound frame"), level="WARN", start=mark)
    other.send_frame(PING, b"other", b"still-there")
    assert other.wait_frame(PING, b"other")[2] == b"still-there"

    # A shell that has exited while input still arrives ends only its own session.
    owner.send_data(sid, b"exit\n")
    for _ in range(20):
        owner.send_data(sid, b"x" * 1000)
    assert owner.wait_closed(sid)
    other.send_data(b"other", b"echo other-$((7*6))\n")
    other.read_until(b"other", "other-42")
    assert agent.running
    assert not os.path.exists(marker)


def test_oversize_payload_is_acknowledged_once_and_dropped(cloud, terminal):
    agent, client, pub = terminal()
    t = client.tunnel(pub)
    assert t.open(b"before", token(cloud, "before")) == 0

    # A consumer payload larger than any envelope is dropped unread, and acknowledged so
    # that the service does not hand it over again after every reconnect.
    mark = agent.mark()
    big = cloud.ms.publish(client.requests, b"\x02\x02" + os.urandom(70000))
    agent.wait_for_line("Terminal tunnel: dropping an inbound payload of 70002 bytes, larger than one envelope",
                        level="WARN", start=mark)
    conn, frame = cloud.ms.wait_for_ack(big)
    assert conn.topic == client.requests
    assert frame.data == json.dumps({"messageId": big, "ack": True}, separators=(",", ":"))
    agent.wait_for_line(f"Terminal tunnel: acknowledged the dropped message {big}", level="DEBUG", start=mark)
    # The tunnel goes on.
    t.send_data(b"before", b"echo still-$((2+3))\n")
    t.read_until(b"before", "still-5")

    # Across a reconnect it is neither acknowledged again nor seen again.
    mark = agent.mark()
    cloud.ms.close(conn)
    agent.wait_for_line("Terminal tunnel disconnected; reconnecting", start=mark)
    agent.wait_for_line(CONNECTED, start=mark, timeout=30)
    fresh = TerminalClient(cloud)
    fresh._cursor = len(cloud.ms.published(topic=fresh.responses))
    t2 = fresh.tunnel(pub)
    assert t2.open(b"after", token(cloud, "after")) == 0
    for mid in fresh.message_ids:
        cloud.ms.wait_for_ack(mid)
    assert [obj["messageId"] for _, obj in cloud.ms.acks()].count(big) == 1
    assert len(agent.find("Terminal tunnel: dropping an inbound payload of ")) == 1


def test_used_token_is_refused_after_a_restart(cloud, terminal):
    agent, client, pub = terminal()
    t = client.tunnel(pub)
    sid = b"once"
    tok = token(cloud, sid)
    assert t.open(sid, tok) == 0
    t.send_data(sid, b"echo opened-$((1+1))\n")
    t.read_until(sid, "opened-2")

    # The agent dies at once (a crash or a power cut) and starts again in the same place.
    agent.proc.kill()
    agent.proc.wait(10)
    from agent import AgentProcess
    again = AgentProcess(agent.binary, agent.workdir, agent.env).start()
    try:
        mark_auth = len(cloud.rest.requests("authenticate"))
        again.wait_for_line(CONNECTED, timeout=40)
        keys = {r.json()["noisePublicKey"] for r in cloud.rest.requests("authenticate")[mark_auth:]}
        assert keys == {pub.hex()}
        fresh = TerminalClient(cloud)
        fresh._cursor = len(cloud.ms.published(topic=fresh.responses))
        t2 = fresh.tunnel(pub)
        assert t2.open(sid, tok) == 1
        again.wait_for_line("Capability token refused: replayed jti", level="DEBUG")
        assert t2.open(b"new", token(cloud, "new")) == 0
        assert not any(tok in line for line in again.lines()), "a token reached the log"
        # What the agent keeps beside its configuration identifies the tokens; it is not them.
        used = os.path.join(agent.workdir, "config", "used_capability_tokens")
        assert stat.S_IMODE(os.stat(used).st_mode) == 0o600
        stored = open(used).read()
        assert len(stored.splitlines()) == 2
        assert all(part not in stored for part in tok.split(".")), "the token was stored"
    finally:
        again.stop()


def test_paste_into_a_busy_shell_does_not_stall_other_tunnels(cloud, terminal):
    agent, client, pub = terminal()
    busy = client.tunnel(pub)
    assert busy.open(b"busy", token(cloud, "busy")) == 0
    busy.send_data(b"busy", b"sleep 30\n")
    lively = client.tunnel(pub)
    assert lively.open(b"lively", token(cloud, "lively")) == 0

    mark = agent.mark()
    busy.send_data(b"busy", b"p" * (4 * 1024 * 1024))
    lively.send_data(b"lively", b"echo alive-$((1+1))\n")
    lively.read_until(b"lively", "alive-2", timeout=20)
    agent.wait_for_line(re.compile(r"terminal session busy: shell input backlog over \d+ bytes"), level="WARN",
                        start=mark, timeout=30)
    assert busy.wait_closed(b"busy")

    # A 1 MiB paste into a reading shell arrives whole.
    lively.send_data(b"lively", b"stty -icanon -echo; echo READY; head -c 1048576 | wc -c\n")
    lively.read_until(b"lively", r"READY\n")
    size = 1024 * 1024
    lively.send_data(b"lively", (b"abcdefghijklmno\n" * (size // 16)))
    lively.read_until(b"lively", r"READY\n\s*1048576\b", timeout=30)


def test_identity_is_created_once_and_its_key_is_what_the_cloud_gets(cloud, terminal):
    agent, client, pub = terminal()
    # Several authentications later there is still one identity.
    cloud.rest.wait_for("authenticate", count=4, timeout=30)
    assert len(agent.records()) and len([r for r in agent.records()
                                         if r.message == "Enrolled a new Noise identity for the terminal capability"]) == 1
    keys = {r.json()["noisePublicKey"] for r in cloud.rest.requests("authenticate")}
    assert keys == {pub.hex()}
    config = top_level_values(agent.config_path)
    assert config["noise_public_key"] == pub.hex()
    assert len(config["noise_private_key"]) == 64
    assert config["agent_id"] == cloud.agent_id and "http_port" in config
    assert stat.S_IMODE(os.stat(agent.config_path).st_mode) == 0o600
    assert not any(config["noise_private_key"] in line for line in agent.lines())
    # The key the cloud was given opens a tunnel.
    t = client.tunnel(pub)
    assert t.open(b"id", token(cloud, "id")) == 0


def test_mismatched_key_pair_is_replaced(cloud, agent_factory):
    agent = agent_factory({"noise_private_key": "11" * 32, "noise_public_key": "22" * 32})
    agent.wait_for_line("Noise identity in config is malformed; regenerating", level="ERROR", timeout=30)
    agent.wait_for_line(CONNECTED, timeout=40)
    pub = public_key(cloud)
    assert pub.hex() != "22" * 32
    t = TerminalClient(cloud).tunnel(pub)
    assert t.open(b"s", token(cloud, "s")) == 0


def test_grant_defaults_refused_urls_and_bad_consumer_messages(cloud, agent_factory):
    from cloud import Answer
    # A grant with neither topics nor gateway URLs: the agent's own topic names and the
    # gateways it was built with.
    cloud.rest.set_default("authenticate",
                           Answer.json(cloud.auth_response(terminal_channels=False, terminal_urls=False)))
    agent = agent_factory()
    line = agent.wait_for_line("Terminal tunnel gateways: ", level="INFO", timeout=40)
    assert line.message.endswith("(from_grant=false, channels_from_grant=false)"), line.message
    agent.wait_for_line(f"Terminal tunnel connected (terminal-requests-{cloud.agent_id} / "
                        f"terminal-responses-{cloud.agent_id})", timeout=20)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"terminal-requests-{cloud.agent_id}")
    assert conn.subscription == f"terminal-agent-{cloud.agent_id}"
    client = TerminalClient(cloud)
    pub = public_key(cloud)

    # A consumer message that is not a valid Pulsar message is logged and left
    # unacknowledged; the next one is served.
    mark = agent.mark()
    for text in ['{"payload":"AAE","messageId":"bad-1"}', '{"messageId":"bad-2"}', "not json"]:
        cloud.ms.send_text(conn, text)
    agent.wait_for_line("Terminal tunnel: bad Pulsar frame: ", level="WARN", start=mark, count=3)
    t = client.tunnel(pub)
    assert t.open(b"after-bad", token(cloud, "after-bad")) == 0
    for mid in client.message_ids:
        cloud.ms.wait_for_ack(mid)
    acked = [obj["messageId"] for _, obj in cloud.ms.acks()]
    assert "bad-1" not in acked and "bad-2" not in acked

    # A ws:// gateway is refused with the URL as the grant gave it, and retried.
    grant = cloud.auth_response()
    given = grant["terminalTunnel"]["consumeWsUrl"].replace("wss://", "ws://") + "//"
    grant["terminalTunnel"]["consumeWsUrl"] = given
    cloud.rest.set_default("authenticate", Answer.json(grant))
    mark = agent.mark()
    cloud.ms.close(conn)
    agent.wait_for_line("Terminal tunnel disconnected; reconnecting", start=mark)
    agent.wait_for_line(f"Terminal tunnel: refusing non-wss consume URL: {given}", level="ERROR", start=mark,
                        count=2, timeout=20)
    # Trailing slashes of a wss URL are dropped.
    grant = cloud.auth_response()
    grant["terminalTunnel"]["consumeWsUrl"] += "//"
    cloud.rest.set_default("authenticate", Answer.json(grant))
    mark = agent.mark()
    line = agent.wait_for_line("Terminal tunnel gateways: ", level="INFO", start=mark, timeout=30)
    assert f"consume={cloud.consumer_gateway} " in line.message
    agent.wait_for_line(CONNECTED, start=mark, timeout=20)

    # The producer socket is read (its receipts are dropped), so its end is noticed: the
    # connection is torn down and made again.
    deadline = time.time() + 10
    while not (producers := [c for c in cloud.ms.connections(kind="producer", topic=client.responses)
                             if c.is_open]) and time.time() < deadline:
        time.sleep(0.05)
    producer = producers[-1]
    mark = agent.mark()
    cloud.ms.close(producer)
    agent.wait_for_line("Terminal tunnel: producer half ended; tearing down the tunnel", level="WARN", start=mark)
    agent.wait_for_line("Terminal tunnel disconnected; reconnecting", start=mark)
    agent.wait_for_line(CONNECTED, start=mark, timeout=20)


def test_no_agent_id_or_autonomous_means_no_connection(cloud, agent_factory):
    from cloud import Answer
    agent = agent_factory(agent_id="")
    agent.wait_for_line("Terminal tunnel: no agent_id configured, not starting", level="ERROR", timeout=20)
    time.sleep(1)
    assert len(agent.find("Terminal tunnel")) == 1
    assert not cloud.ms.connections(kind="consumer", topic="terminal-requests-")
    agent.stop()

    # While the cloud refuses authentication the agent stays autonomous and the tunnel waits.
    cloud.rest.set_default("authenticate", Answer.error(500))
    agent = agent_factory()
    agent.wait_for_line(f"Terminal tunnel starting for agent_id={cloud.agent_id}", timeout=20)
    cloud.rest.wait_for("authenticate", count=2, timeout=20)
    assert not cloud.ms.connections(kind="consumer", topic=f"terminal-requests-{cloud.agent_id}")
    cloud.rest.restore_default("authenticate")
    agent.wait_for_line(CONNECTED, timeout=30)
