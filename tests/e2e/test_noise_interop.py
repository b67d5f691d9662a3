"""The agent's Noise responder against the independent Python initiator.

The responder runs as a helper program (ET_NOISE_RESPONDER_BIN, set by the terminal library's
CMake test); without it the tests that need it are skipped.
"""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import noise_initiator as ni  # noqa: E402

RESPONDER = os.environ.get("ET_NOISE_RESPONDER_BIN")
VECTORS = Path(os.environ.get("ET_NOISE_VECTORS") or
               Path(__file__).resolve().parents[2] / "terminal" / "tests" / "vectors" /
               "noise-nk-25519-chachapoly-blake2s.json")

needs_responder = pytest.mark.skipif(not RESPONDER, reason="ET_NOISE_RESPONDER_BIN is not set")


class Responder:
    """The C++ responder process: length-prefixed messages in, status-tagged replies out."""

    def __init__(self, private_key: bytes) -> None:
        self.proc = subprocess.Popen([RESPONDER, private_key.hex()], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, message: bytes) -> None:
        self.proc.stdin.write(struct.pack(">I", len(message)) + message)
        self.proc.stdin.flush()

    def _read(self, n: int) -> bytes:
        data = self.proc.stdout.read(n)
        assert data is not None and len(data) == n, "responder ended early"
        return data

    def reply(self):
        status = self._read(1)
        (length,) = struct.unpack(">I", self._read(4))
        return status.decode(), self._read(length)

    def close(self) -> int:
        if self.proc.stdin:
            self.proc.stdin.close()
        rc = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        return rc


@pytest.fixture
def agent_keys():
    return ni.generate_keypair()


@pytest.fixture
def responder(agent_keys):
    r = Responder(agent_keys[0])
    yield r
    if r.proc.poll() is None:
        r.proc.kill()
    r.proc.wait(timeout=30)


def handshake(responder, public_key):
    init = ni.NKInitiator(public_key)
    first = init.write_message1()
    assert len(first) == 48
    responder.send(first)
    status, body = responder.reply()
    assert status == "M", body
    assert init.read_message2(body) == b""
    return init.transport()


@pytest.mark.skipif(not VECTORS.exists(), reason="test vectors not found")
def test_python_initiator_matches_published_vectors():
    vectors = json.loads(VECTORS.read_text())["vectors"]
    assert vectors
    for v in vectors:
        msgs = v["messages"]
        rs = bytes.fromhex(v["init_remote_static"])
        assert ni.public_key_of(bytes.fromhex(v["resp_static"])) == rs
        init = ni.NKInitiator(rs, prologue=bytes.fromhex(v["init_prologue"]),
                              ephemeral_private=bytes.fromhex(v["init_ephemeral"]))
        assert init.write_message1(bytes.fromhex(msgs[0]["payload"])).hex() == msgs[0]["ciphertext"]
        assert init.read_message2(bytes.fromhex(msgs[1]["ciphertext"])).hex() == msgs[1]["payload"]
        channel = init.transport()
        if "handshake_hash" in v:
            assert channel.handshake_hash.hex() == v["handshake_hash"]
        for i, m in enumerate(msgs[2:], start=2):
            if i % 2 == 0:
                assert channel.seal(bytes.fromhex(m["payload"])).hex() == m["ciphertext"]
            else:
                assert channel.open(bytes.fromhex(m["ciphertext"])).hex() == m["payload"]


@needs_responder
def test_handshake_and_data_both_ways(responder, agent_keys):
    channel = handshake(responder, agent_keys[1])
    for plaintext in [b"ls -l\n", b"", bytes(range(256)) * 4, b"x" * ni.MAX_PLAINTEXT_LEN]:
        responder.send(channel.seal(plaintext))
        status, body = responder.reply()
        assert status == "M", body
        assert len(body) == len(plaintext) + ni.TAGLEN
        assert channel.open(body) == plaintext[::-1]
    assert responder.close() == 0


@needs_responder
def test_initiator_with_another_public_key_is_refused(responder):
    _, other_public = ni.generate_keypair()
    responder.send(ni.NKInitiator(other_public).write_message1())
    status, body = responder.reply()
    assert status == "E"
    assert body.decode().startswith("noise: ")
    assert responder.close() == 1


@needs_responder
def test_failed_open_does_not_use_up_a_message_number(responder, agent_keys):
    channel = handshake(responder, agent_keys[1])
    good = channel.seal(b"first")
    tampered = bytearray(good)
    tampered[0] ^= 1
    for bad in (bytes(tampered), good[:10], b""):
        responder.send(bad)
        status, body = responder.reply()
        assert status == "E"
        assert body.decode().startswith("noise: ")
    responder.send(good)
    status, body = responder.reply()
    assert status == "M", body
    assert channel.open(body) == b"tsrif"
    # Both counters have moved on in step.
    responder.send(channel.seal(b"second"))
    status, body = responder.reply()
    assert channel.open(body) == b"dnoces"


@needs_responder
def test_oversized_transport_message_is_refused(responder, agent_keys):
    handshake(responder, agent_keys[1])
    responder.send(b"\0" * (ni.MAX_MESSAGE_LEN + 1))
    status, body = responder.reply()
    assert status == "E"
    assert body == b"noise: message longer than 65535 bytes"
