"""Helpers for the local web server tests: raw HTTP exchanges and test images."""

from __future__ import annotations

import socket
import struct
import time
import urllib.request
import zlib


def wait_listening(port: int, timeout: float = 20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/favicon.ico", timeout=2) as r:
                if r.status == 200:
                    return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class Answer:
    def __init__(self, status: int, reason: str, headers: list, body: bytes, raw_head: bytes):
        self.status, self.reason, self.headers, self.body, self.raw_head = status, reason, headers, body, raw_head

    def header(self, name: str):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self) -> list:
        return [k for k, _ in self.headers]

    def text(self) -> str:
        return self.body.decode("utf-8", "replace")


def read_answer(sock: socket.socket, head_only: bool = False, timeout: float = 10) -> Answer:
    """Reads one HTTP/1.1 answer (Content-Length framing, or up to close)."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a complete answer: {buf!r}")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status, *reason = lines[0].split(" ", 2)
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    ans = Answer(int(status), reason[0] if reason else "", headers, b"", head)
    if head_only or ans.status in (100, 304):
        ans.body = rest
        return ans
    length = ans.header("Content-Length")
    if length is None:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        ans.body = rest
        return ans
    n = int(length)
    data = bytearray(rest)
    while len(data) < n:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    ans.body = bytes(data[:n])
    return ans


def exchange(port: int, raw: bytes, head_only: bool = False, timeout: float = 10) -> Answer:
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        return read_answer(s, head_only=head_only, timeout=timeout)


def request(port: int, method: str, target: str, body: bytes = b"", headers: dict | None = None,
            head_only: bool = False, timeout: float = 10) -> Answer:
    hs = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    if body or method in ("POST", "PUT"):
        hs["Content-Length"] = str(len(body))
    hs.update(headers or {})
    raw = f"{method} {target} HTTP/1.1\r\n".encode() + b"".join(
        f"{k}: {v}\r\n".encode() for k, v in hs.items() if v is not None) + b"\r\n" + body
    return exchange(port, raw, head_only=head_only or method == "HEAD", timeout=timeout)


def png(width: int, height: int, pad_to: int = 0) -> bytes:
    """A valid grey PNG; with pad_to, an ancillary chunk pads the file to that many bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes((x * 7) % 256 for x in range(width)) * 3
    idat = zlib.compress(row * height, 6) if width * height <= 4_000_000 else zlib.compress(row * height, 1)
    out = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", idat))
    end = chunk(b"IEND", b"")
    if pad_to:
        need = pad_to - len(out) - len(end) - 12
        assert need >= 0
        out += chunk(b"teXt", b"pad\x00" + b"x" * (need - 4))
    return out + end


def png_header(width: int, height: int) -> bytes:
    """Only the signature and IHDR: enough for sniffing and dimensions."""
    body = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + body + struct.pack(">I", zlib.crc32(body))


def jpeg_header(width: int, height: int) -> bytes:
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, height, width, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8" + app0 + sof + b"\xff\xd9"


def webp_header(width: int, height: int) -> bytes:
    vp8x = b"VP8X" + struct.pack("<I", 10) + b"\x00\x00\x00\x00" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 4 + len(vp8x)) + b"WEBP" + vp8x
