"""A terminal client of the agent's terminal tunnel, as the cloud's browser client is: it
publishes envelopes to the requests topic of the simulated message service and reads the
agent's envelopes from the responses topic. Noise comes from noise_initiator.py.

    client = TerminalClient(cloud)
    t = client.tunnel(agent_public_key)                  # NK handshake
    assert t.open(b"s1", token) == 0
    t.send_data(b"s1", b"echo hi-$((1+1))\\n"); t.read_until(b"s1", "hi-2")
"""

from __future__ import annotations

import os
import re
import struct
import time
from collections import defaultdict, deque

import noise_initiator as ni

ENV_HANDSHAKE, ENV_TRANSPORT, ENV_CLOSE = 1, 2, 3
DATA, OPEN, RESIZE, CLOSE, PING, OPEN_ACK = 1, 2, 3, 4, 5, 6
MAX_PLAINTEXT = ni.MAX_PLAINTEXT_LEN


def envelope(kind: int, tid: bytes, tag: int, body: bytes) -> bytes:
    assert len(tid) == 16
    return bytes([2, kind]) + tid + struct.pack(">I", tag) + body


def app_frame(type_: int, sid: bytes, payload: bytes = b"", more: bool = False) -> bytes:
    return bytes([type_, 1 if more else 0, len(sid)]) + sid + payload


def open_payload(token, cols: int = 80, rows: int = 24) -> bytes:
    token = token.encode() if isinstance(token, str) else token
    return struct.pack(">HHH", cols, rows, len(token)) + token


class TerminalClient:
    """Demultiplexes the agent's envelopes by tunnel id."""

    def __init__(self, cloud, agent_id=None):
        agent_id = agent_id or cloud.agent_id
        self.cloud = cloud
        self.requests = f"terminal-requests-{agent_id}"
        self.responses = f"terminal-responses-{agent_id}"
        self._cursor = 0
        self._queues = defaultdict(deque)
        self.message_ids = []

    def send(self, env: bytes) -> str:
        mid = self.cloud.ms.publish(self.requests, env)
        self.message_ids.append(mid)
        return mid

    def _pump(self):
        published = self.cloud.ms.published(topic=self.responses)
        for p in published[self._cursor:]:
            env = p.payload
            self._queues[env[2:18]].append(env)
        self._cursor = len(published)

    def next_envelope(self, tid: bytes, timeout: float = 15):
        deadline = time.time() + timeout
        while True:
            self._pump()
            if self._queues[tid]:
                return self._queues[tid].popleft()
            if time.time() > deadline:
                return None
            time.sleep(0.01)

    def tunnel(self, public_key: bytes, tid: bytes = None, tag: int = 7, timeout: float = 15) -> "Tunnel":
        t = Tunnel(self, tid or os.urandom(16))
        assert t.handshake(public_key, tag, timeout), "no handshake reply"
        return t


class Tunnel:
    def __init__(self, client: TerminalClient, tid: bytes):
        self.client = client
        self.tid = tid
        self.channel = None
        self.output = defaultdict(bytearray)   # sid -> DATA bytes so far
        self.frames = deque()                  # (type, sid, payload) not yet taken
        self.closed = set()                    # sids the agent closed

    def handshake(self, public_key: bytes, tag: int = 7, timeout: float = 15) -> bool:
        init = ni.NKInitiator(public_key)
        self.client.send(envelope(ENV_HANDSHAKE, self.tid, tag, init.write_message1()))
        # Transport envelopes still on their way under the tunnel's earlier keys (or,
        # for a second party on the same tunnel id, someone else's) are not the reply.
        deadline = time.time() + timeout
        while True:
            env = self.client.next_envelope(self.tid, max(0.0, deadline - time.time()))
            if env is None:
                return False
            if env[1] == ENV_HANDSHAKE:
                break
        assert env[1] == ENV_HANDSHAKE and struct.unpack(">I", env[18:22])[0] == tag
        init.read_message2(env[22:])
        self.channel = init.transport()
        return True

    # ---- sending ----

    def send_frame(self, type_: int, sid: bytes, payload: bytes = b"", more: bool = False):
        self.client.send(envelope(ENV_TRANSPORT, self.tid, 0, self.channel.seal(app_frame(type_, sid, payload, more))))

    def send_data(self, sid: bytes, data: bytes, chunk: int = 60000):
        for i in range(0, len(data), chunk):
            self.send_frame(DATA, sid, data[i:i + chunk])

    def send_fragmented(self, type_: int, sid: bytes, payload: bytes, chunk: int = 60000):
        pieces = [payload[i:i + chunk] for i in range(0, len(payload), chunk)] or [b""]
        for i, piece in enumerate(pieces):
            self.send_frame(type_, sid, piece, more=i < len(pieces) - 1)

    def resize(self, sid: bytes, cols: int, rows: int):
        self.send_frame(RESIZE, sid, struct.pack(">HH", cols, rows))

    def close_session(self, sid: bytes):
        self.send_frame(CLOSE, sid)

    def close_tunnel(self):
        self.client.send(envelope(ENV_CLOSE, self.tid, 0, b""))

    # ---- receiving ----

    def _take(self, timeout: float) -> bool:
        env = self.client.next_envelope(self.tid, timeout)
        if env is None:
            return False
        assert env[1] == ENV_TRANSPORT, env[:2]
        plain = self.channel.open(env[22:])
        type_, n = plain[0], plain[2]
        sid, payload = plain[3:3 + n], plain[3 + n:]
        if type_ == DATA:
            self.output[sid] += payload
        elif type_ == CLOSE:
            self.closed.add(sid)
        self.frames.append((type_, sid, payload))
        return True

    def wait_frame(self, type_: int, sid: bytes, timeout: float = 15):
        """The first not yet taken frame of this type and session (DATA and CLOSE are also
        collected in output/closed); None when none arrives in time."""
        deadline = time.time() + timeout
        while True:
            for f in list(self.frames):
                if f[0] == type_ and f[1] == sid:
                    self.frames.remove(f)
                    return f
            if not self._take(max(0.0, deadline - time.time())) and time.time() >= deadline:
                return None

    def open(self, sid: bytes, token, cols: int = 80, rows: int = 24, timeout: float = 15):
        self.send_frame(OPEN, sid, open_payload(token, cols, rows))
        f = self.wait_frame(OPEN_ACK, sid, timeout)
        return None if f is None else f[2][0]

    def read_until(self, sid: bytes, pattern, timeout: float = 20) -> str:
        """Session output (decoded, CR removed) once it matches `pattern`; raises on time-out."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.time() + timeout
        while True:
            text = self.text(sid)
            if rx.search(text):
                return text
            if time.time() >= deadline:
                raise AssertionError(f"no {rx.pattern!r} in session output: {text[-500:]!r}")
            self._take(min(0.5, max(0.0, deadline - time.time())))

    def text(self, sid: bytes) -> str:
        return self.output[sid].decode("utf-8", "replace").replace("\r", "")

    def wait_closed(self, sid: bytes, timeout: float = 20) -> bool:
        deadline = time.time() + timeout
        while sid not in self.closed:
            if time.time() >= deadline:
                return False
            self._take(min(0.5, max(0.0, deadline - time.time())))
        return True

    def drain(self, seconds: float):
        """Takes whatever arrives for `seconds`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            self._take(min(0.2, max(0.0, deadline - time.time())))
