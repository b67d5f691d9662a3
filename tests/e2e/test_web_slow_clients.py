"""Slow clients against the whole-request limits and the per-address
connection cap: a trickle of requests from one address neither holds its
connections for long nor keeps another client out meanwhile."""

import select
import socket
import time

import pytest

from webagent import web_agent_fixture
from webutil import png, request

web_agent = web_agent_fixture()
ROUTE = "/device-assets/header-logo"
TRICKLERS = 64     # as many as the server serves at once
PER_ADDRESS = 16   # the share of one client address
GRACE = 10         # s: then the request must have come at the minimum rate
DRAIN = 2          # s the server reads on after an early answer
SLACK = 20         # s for a busy machine
STEP = 2           # s between two bytes of the trickle: well inside the 30 s per-read limit


def trickler(port, target, declared, first):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    try:
        s.sendall(f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {declared}\r\n\r\n".encode()
                  + first)
    except OSError:
        pass  # refused at once
    return s


@pytest.mark.parametrize("target,declared,first,answer", [
    (ROUTE, 1_000_000, png(64, 64)[:40], b"HTTP/1.1 408 "),
    ("/state", 100, b"x", b"HTTP/1.1 200 "),
], ids=["upload", "small body"])
def test_trickling_clients_are_cut_and_keep_no_one_out(web_agent, target, declared, first, answer):
    port = web_agent.port
    started = time.monotonic()
    pending = {trickler(port, target, declared, first): b"" for _ in range(TRICKLERS)}
    received = []
    deadline = started + GRACE + DRAIN + SLACK
    next_byte = started + STEP
    try:
        while pending and time.monotonic() < deadline:
            # Another client, from another address, is served all along.
            r = request(port, "GET", "/state", timeout=10)
            assert r.status == 200, r.text()
            readable, _, _ = select.select(list(pending), [], [], 1.0)
            for s in readable:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    pending[s] += data
                else:
                    received.append(pending.pop(s))
                    s.close()
            if time.monotonic() >= next_byte:
                next_byte += STEP
                for s in pending:
                    try:
                        s.send(b"\0")
                    except OSError:
                        pass
    finally:
        still_open = len(pending)
        for s in pending:
            s.close()
    assert still_open == 0, f"{still_open} trickling connections still open after {deadline - started:.0f} s"
    answered = [a for a in received if a]
    # The address's share was served and cut; the rest were refused at once.
    assert len(answered) == PER_ADDRESS
    assert all(a.startswith(answer) and b"Connection: close" in a for a in answered), answered[0][:200]
