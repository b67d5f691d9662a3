"""The header-logo upload protocol over raw sockets: size limits, types,
pixel sizes, Expect: 100-continue, early answers the client can read."""

import hashlib
import json
import os
import re
import socket
import threading

import pytest

from webagent import web_agent_fixture
from webutil import jpeg_header, png, png_header, read_answer, request, webp_header

web_agent = web_agent_fixture()
ROUTE = "/device-assets/header-logo"
LIMIT = 10_485_760
REJECTED = "Header logo upload rejected: "


def post(agent, body, headers=None):
    return request(agent.port, "POST", ROUTE, body, headers, timeout=30)


def no_temp_files(agent):
    return [f for f in agent.files() if f.startswith(".upload.")] == []


SVG = b'  <Svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></Svg>'
# Five 64 KiB segments put the frame header past the first 256 KiB.
JPEG_PADDING = b"\xff\xd8" + (b"\xff\xe1\xff\xff" + b"\0" * 65533) * 5
LATE_SOF = JPEG_PADDING + b"\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03"
LATE_HUGE_SOF = JPEG_PADDING + bytes.fromhex("ffc0 0011 08 ffff ffff 03 011100 021100 031100 ffd9")

TABLE = [
    # what, body, status, answer text, log lines expected in order
    ("empty", b"", 400, "Empty request body", [REJECTED + "Empty"]),
    ("svg", SVG, 415, "Unsupported image type. Use PNG, JPEG or WebP",
     ["Rejected an SVG upload: SVG executes inline script when served same-origin.", REJECTED + "UnsupportedType"]),
    ("text", b"hello, this is no image", 415, "Unsupported image type. Use PNG, JPEG or WebP",
     [REJECTED + "UnsupportedType"]),
    ("png 9000x120", png_header(9000, 120), 422, "Image dimensions are too large",
     [REJECTED + "DimensionsTooLarge(9000, 120)"]),
    ("png 8193x1", png_header(8193, 1), 422, "Image dimensions are too large",
     [REJECTED + "DimensionsTooLarge(8193, 1)"]),
    ("png width 0", png_header(0, 10), 422, "Image dimensions are too large",
     [REJECTED + "DimensionsTooLarge(0, 10)"]),
    ("webp 16384 lossless", b"RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f\xff\xff\xff\x0f" + b"\0" * 8, 422,
     "Image dimensions are too large", [REJECTED + "DimensionsTooLarge(16384, 16384)"]),
    ("png 8192x8192", png_header(8192, 8192), 200, '"mime":"image/png"', ["Stored header logo: "]),
    ("jpeg", jpeg_header(320, 200), 200, '"mime":"image/jpeg"', ["Stored header logo: "]),
    ("webp", webp_header(640, 100), 200, '"mime":"image/webp"', ["Stored header logo: "]),
    ("jpeg marker alone", b"\xff\xd8\xff", 200, '"mime":"image/jpeg"',
     ["Could not read Jpeg dimensions from the first 3 bytes; accepting on the size cap alone.",
      "Stored header logo: "]),
    ("jpeg frame beyond the head", LATE_SOF, 200, '"mime":"image/jpeg"', ["Stored header logo: "]),
    ("jpeg 65535x65535 beyond the head", LATE_HUGE_SOF, 422, "Image dimensions are too large",
     [REJECTED + "DimensionsTooLarge(65535, 65535)"]),
    ("jpeg without a frame", JPEG_PADDING, 200, '"mime":"image/jpeg"',
     [f"Could not read Jpeg dimensions from the first {len(JPEG_PADDING)} bytes; accepting on the size cap alone.",
      "Stored header logo: "]),
]


@pytest.mark.parametrize("what,body,status,text,lines", TABLE, ids=[c[0] for c in TABLE])
def test_upload_table(web_agent, what, body, status, text, lines):
    mark = web_agent.proc.mark()
    r = post(web_agent, body, {"Content-Type": "image/png"})
    assert r.status == status, r.text()
    assert text in r.text()
    if status != 200:
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
    else:
        answer = json.loads(r.body)
        assert list(answer) == ["bytes", "mime", "ok", "sha256", "uploaded_at"]
        assert answer["bytes"] == len(body) and answer["ok"] is True
        assert answer["sha256"] == hashlib.sha256(body).hexdigest()
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00", answer["uploaded_at"])
    at = mark
    for line in lines:
        rec = web_agent.proc.wait_for_line(line, start=at, timeout=5)
        at = rec.index + 1
    if status != 200:
        assert len(web_agent.proc.find(REJECTED, start=mark)) == 1
    assert no_temp_files(web_agent)


def test_exact_limit_is_stored(web_agent):
    body = png(64, 64, pad_to=LIMIT)
    assert len(body) == LIMIT
    r = post(web_agent, body)
    assert r.status == 200, r.text()
    assert json.loads(r.body)["bytes"] == LIMIT
    assert os.path.getsize(web_agent.path("header-logo.png")) == LIMIT


def test_declared_length_over_the_limit_is_refused_before_the_body(web_agent):
    mark = web_agent.proc.mark()
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        # Only the head is sent: the answer must come without any body byte.
        s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {LIMIT + 1}\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())
        r = read_answer(s)
    assert r.status == 413 and r.text() == "Image exceeds the maximum upload size"
    assert r.header("Connection") == "close"
    assert web_agent.proc.find(REJECTED, start=mark) == []


def _send_chunked(sock, head, total, chunk=65536):
    try:
        sock.sendall(head)
        sent = 0
        first = png_header(10, 10)
        while sent < total:
            n = min(chunk, total - sent)
            data = (first + b"\0" * n)[:n] if sent == 0 else b"\0" * n
            sock.sendall(f"{n:x}\r\n".encode() + data + b"\r\n")
            sent += n
        sock.sendall(b"0\r\n\r\n")
    except OSError:
        pass  # the server may close once it has answered


def test_chunked_body_over_the_limit_gets_413_with_a_log_line(web_agent):
    mark = web_agent.proc.mark()
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        head = f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
        t = threading.Thread(target=_send_chunked, args=(s, head, LIMIT + 1))
        t.start()
        r = read_answer(s, timeout=30)
        t.join(30)
    assert r.status == 413 and r.text() == "Image exceeds the maximum upload size"
    web_agent.proc.wait_for_line(REJECTED + "TooLarge", start=mark, timeout=5)
    assert no_temp_files(web_agent)


def test_early_answer_with_body_unread_is_readable(web_agent):
    """415 before most of a large body was read: Connection: close, and the
    client still reads the answer instead of a reset."""
    body = SVG + b" " * (4 * 1024 * 1024)
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode())
        t = threading.Thread(target=lambda: _sendall_quietly(s, body))
        t.start()
        r = read_answer(s, timeout=30)
        t.join(30)
    assert r.status == 415 and r.header("Connection") == "close"
    assert r.text() == "Unsupported image type. Use PNG, JPEG or WebP"


def _sendall_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


def test_expect_100_continue(web_agent):
    body = png(16, 8)
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                  "Expect: 100-continue\r\nConnection: close\r\n\r\n".encode())
        interim = read_answer(s, head_only=True)
        assert interim.status == 100
        s.sendall(body)
        r = read_answer(s)
    assert r.status == 200, r.text()
    assert json.loads(r.body)["sha256"] == hashlib.sha256(body).hexdigest()


def test_client_gone_mid_body_leaves_no_temporary_file(web_agent):
    mark = web_agent.proc.mark()
    body = png(300, 300)
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body) + 400000}\r\n\r\n".encode()
                  + body + b"\0" * 300000)
    web_agent.proc.wait_for_line(REJECTED + "Stream(", start=mark, timeout=10)
    assert no_temp_files(web_agent)
