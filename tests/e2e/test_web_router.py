"""The router over raw sockets: exact paths, the compiled-in files, content
types, HEAD, odd targets, bodies on routes that take none, cross-site refusals."""

import re
import socket

import pytest

from webagent import web_agent_fixture
from webutil import exchange, png, read_answer, request

web_agent = web_agent_fixture()


@pytest.fixture(scope="module")
def page(web_agent):
    r = request(web_agent.port, "GET", "/")
    script = re.search(r'src="/(assets/index-[0-9a-f]{8}\.js)"', r.text()).group(1)
    style = re.search(r'href="/(assets/index-[0-9a-f]{8}\.css)"', r.text()).group(1)
    return {"html": r.body, "script": script, "style": style}


CASES = [
    # method, target, status, content type (None: no such header), body check
    ("GET", "/", 200, None, "<title>velquor os</title>"),
    ("POST", "/", 200, None, "<title>velquor os</title>"),
    ("GET", "/?anything=1", 200, None, "<title>velquor os</title>"),
    ("GET", "/index.html", 200, "text/html", "<title>velquor os</title>"),
    ("GET", "/index.html?x=1", 200, "text/html", "<title>velquor os</title>"),
    ("GET", "/apps?x=1", 200, "application/json", '{"apps":{'),
    ("GET", "/apps/", 404, None, "Not Found"),
    ("GET", "/state", 200, None, '{"state":"'),
    ("DELETE", "/state", 200, None, '{"state":"'),
    ("GET", "/assets", 404, None, "Not Found"),
    ("GET", "/assets/", 404, None, "Not Found"),
    ("GET", "/{script}", 200, "application/javascript", "launcher page"),
    ("GET", "/assets//{script_name}", 200, "application/javascript", "launcher page"),
    ("GET", "/assets/./{script_name}", 200, "application/javascript", "launcher page"),
    ("GET", "/{style}", 200, "text/css", ""),
    ("GET", "//index.html", 404, None, "Not Found"),
    ("GET", "/./index.html", 404, None, "Not Found"),
    ("GET", "/assets/../index.html", 404, None, "Not Found"),
    ("GET", "/../../etc/passwd", 404, None, "Not Found"),
    ("GET", "/%2e%2e/%2e%2e/etc/passwd", 404, None, "Not Found"),
    ("GET", "/assets/%2e%2e/index.html", 404, None, "Not Found"),
    ("GET", "/config/default.yml", 404, None, "Not Found"),
    ("GET", "/favicon.ico", 200, "application/octet-stream", ""),
    ("GET", "/favicon-32x32.png", 200, "image/png", ""),
    ("GET", "/android-chrome-512x512.png", 200, "image/png", ""),
    ("GET", "/cloud-icon.png", 200, "image/png", ""),
    ("GET", "/safari-pinned-tab.svg", 200, "application/octet-stream", "<svg"),
    ("GET", "http://example.com/index.html", 200, "text/html", "<title>velquor os</title>"),
    ("GET", "http://example.com", 200, None, "<title>velquor os</title>"),
    ("OPTIONS", "/device-assets/header-logo", 405, "text/plain; charset=utf-8", "Method not allowed"),
    ("PATCH", "/device-assets/header-logo", 405, "text/plain; charset=utf-8", "Method not allowed"),
    ("TRACE", "/device-assets/header-logo", 405, "text/plain; charset=utf-8", "Method not allowed"),
    ("GET", "/device-assets/header-logo/", 404, None, "Not Found"),
]


@pytest.mark.parametrize("method,target,status,ctype,needle", CASES)
def test_route_table(web_agent, page, method, target, status, ctype, needle):
    target = target.format(script=page["script"], style=page["style"], script_name=page["script"].split("/")[1])
    r = request(web_agent.port, method, target)
    assert r.status == status, (target, r.status, r.text()[:200])
    assert r.header("Content-Type") == ctype
    assert needle in r.text()
    assert r.header("Access-Control-Allow-Origin") is None
    if target.startswith("/") and status == 404:
        web_agent.proc.wait_for_line(f"File not found: {target.split('?')[0]}", level="ERROR", timeout=5)


def test_head_sends_headers_without_body(web_agent, page):
    for target, length in (("/", len(page["html"])), ("/favicon.ico", None)):
        with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
            s.sendall(f"HEAD {target} HTTP/1.1\r\nHost: x\r\n\r\nGET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            head = read_answer(s, head_only=True)
            assert head.status == 200
            if length is not None:
                assert int(head.header("Content-Length")) == length
            # The next answer follows at once: HEAD carried no body.
            data = head.body
            s.settimeout(5)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            assert data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:80]
            assert data.endswith(b'"}') and b'{"state":"' in data


def test_keep_alive_and_small_bodies_on_routes_that_take_none(web_agent):
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
        assert read_answer(s).status == 200
        s.sendall(b"DELETE /apps HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
        first = read_answer(s)
        assert first.status == 200
        # A chunked body of unknown length is not read: the answer closes.
        assert first.header("Connection") == "close"


def test_large_body_on_a_route_that_takes_none_is_not_read(web_agent):
    with socket.create_connection(("127.0.0.1", web_agent.port)) as s:
        s.sendall(b"POST /favicon.ico HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + b"x" * 100000)
        r = read_answer(s)
        assert r.status == 200 and r.header("Connection") == "close"


def test_malformed_request_gets_400_and_close(web_agent):
    r = exchange(web_agent.port, b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\n")
    assert r.status == 400 and r.header("Connection") == "close"
    r = exchange(web_agent.port, b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
    assert r.status == 431


def _upload(port, body, headers):
    return request(port, "POST", "/device-assets/header-logo", body, headers)


SELF = "http://127.0.0.1:{port}"
CROSS_SITE = [
    # extra headers, expected status: only an Origin equal to Host, or none at all, may write
    ({}, 200),
    ({"Sec-Fetch-Site": "same-origin"}, 200),
    ({"Sec-Fetch-Site": "none"}, 200),
    ({"Origin": SELF}, 200),
    ({"Sec-Fetch-Site": "same-origin", "Origin": SELF}, 200),
    ({"Sec-Fetch-Site": "cross-site"}, 403),
    ({"Sec-Fetch-Site": "cross-site", "Origin": SELF}, 403),
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": SELF + ".evil.example"}, 403),
    ({"Origin": "null"}, 403),
    ({"Sec-Fetch-Site": "same-origin", "Origin": "http://evil.example"}, 403),
    ({"Sec-Fetch-Site": "same-site", "Origin": "http://evil.example"}, 403),
    # a page on another port of this device is "same-site" to a browser
    ({"Sec-Fetch-Site": "same-site", "Origin": "http://127.0.0.1:{other}"}, 403),
    ({"Sec-Fetch-Site": "none", "Origin": "http://evil.example"}, 403),
]


@pytest.mark.parametrize("method", ["POST", "DELETE"])
@pytest.mark.parametrize("headers,status", CROSS_SITE)
def test_cross_site_writes_are_refused(web_agent, method, headers, status):
    headers = {k: v.format(port=web_agent.port, other=web_agent.port + 1) for k, v in headers.items()}
    stored = png(5, 5)
    assert _upload(web_agent.port, stored, {}).status == 200
    if method == "POST":
        r = _upload(web_agent.port, png(4, 3), headers)
    else:
        r = request(web_agent.port, "DELETE", "/device-assets/header-logo", headers=headers)
    assert r.status == status, r.text()
    assert r.header("Access-Control-Allow-Origin") is None
    logo = request(web_agent.port, "GET", "/device-assets/header-logo")
    if status == 403:
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert logo.status == 200 and logo.body == stored
    elif method == "POST":
        assert logo.status == 200 and logo.body == png(4, 3)
    else:
        assert r.body == b'{"ok":true,"removed":true}' and logo.status == 404


def test_port_in_use_ends_only_the_web_server(cloud, agent_factory):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        agent = agent_factory({"http_port": port}, log_level="info")
        rec = agent.wait_for_line("Web server error: ", level="ERROR", timeout=20)
        assert "in use" in rec.message
        # The rest of the agent goes on.
        agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=15)
        assert agent.running() and len(agent.find("Web server error: ")) == 1
