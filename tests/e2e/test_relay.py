"""The HTTP relay tunnel: requests delivered on the relay's consumer socket
reach real HTTP services on 127.0.0.1 and their answers come back on the
producer socket; no request can be steered to another host."""
import base64
import json
import re
import time

import pytest

from cloud import b64
from relay_services import Canary, Service, answer, send


@pytest.fixture
def canary():
    c = Canary()
    yield c
    c.close()


def test_connects_with_the_tunnel_urls(cloud, relay):
    agent, conn = relay
    assert conn.subscription == f"agent-{cloud.agent_id}"
    assert conn.raw_query == f"token={cloud.tokens.relay_consumer}&subscriptionType=Failover"
    prod = cloud.ms.wait_for_connection("producer", topic="lumivex-upstream")
    assert prod.raw_query == f"token={cloud.tokens.relay_producer}"
    text = "\n".join(agent.lines())
    assert cloud.tokens.relay_consumer not in text and cloud.tokens.relay_producer not in text
    agent.wait_for_line(f"Lumivex tunnel connecting consumer=lumivex-requests-{cloud.agent_id} "
                        "producer=lumivex-upstream")


def test_acknowledgement_is_exact_and_comes_before_the_answer(cloud, relay, service):
    agent, conn = relay
    rid, mid = send(cloud, conn, service.url, "/echo")
    ack_conn, frame = cloud.ms.wait_for_ack(mid)
    assert ack_conn.id == conn.id
    assert frame.data == json.dumps({"messageId": mid}, separators=(",", ":"))
    p, resp = answer(cloud, rid)
    assert frame.time <= p.time
    assert list(resp)[:3] == ["type", "request_id", "status"]
    assert resp["type"] == "response" and resp["status"] == 200


def test_round_trip_table(cloud, relay, service):
    agent, conn = relay
    # (path, method, headers, body, expected status, check(resp, service request))
    def echo_of(resp):
        return json.loads(base64.b64decode(resp["body"]))

    def check_post(resp, req):
        e = echo_of(resp)
        assert e["method"] == "POST" and base64.b64decode(e["body"]) == b"hello"
        names = [k.lower() for k, _ in req["headers"]]
        assert "content-type" not in names and "accept" not in names
        assert names.count("content-length") == 1 and req["headers"][names.index("content-length")][1] == "5"
        assert ("X-Empty", "") in req["headers"]
        assert ("X-Mixed-Case", "Value With Spaces") in req["headers"]

    def check_cookies(resp, req):
        assert [v for k, v in resp["header_pairs"] if k == "set-cookie"] == ["a=1", "b=2"]
        assert resp["headers"]["set-cookie"] == "b=2"
        assert base64.b64decode(resp["body"]) == b"ok"

    def check_redirect(resp, req):
        assert resp["headers"]["location"] == "/elsewhere"
        assert resp["body"] is None

    def check_head(resp, req):
        assert req["method"] == "HEAD" and resp["body"] is None and "header_pairs" in resp

    def check_empty(resp, req):
        assert resp["body"] is None and resp["headers"]["x-empty-body"] == "yes"

    def check_extension(resp, req):
        assert req["method"] == "BREW"

    def check_empty_body(resp, req):
        e = echo_of(resp)
        assert e["method"] == "PUT" and e["body"] == ""
        assert dict((k.lower(), v) for k, v in req["headers"])["content-length"] == "0"

    def check_get_body(resp, req):
        e = echo_of(resp)
        assert e["method"] == "GET" and base64.b64decode(e["body"]) == b'{"q":1}'

    def check_latin1(resp, req):
        assert "x-odd" not in resp["headers"] and resp["headers"]["x-plain"] == "fine"
        assert all(k != "x-odd" for k, _ in resp["header_pairs"])

    def check_dropped_headers(resp, req):
        names = [k.lower() for k, _ in req["headers"]]
        assert names.count("host") == 1
        assert dict((k.lower(), v) for k, v in req["headers"])["host"] == f"127.0.0.1:{service.port}"
        assert "transfer-encoding" not in names and "keep-alive" not in names
        assert dict((k.lower(), v) for k, v in req["headers"])["content-length"] == "3"

    cases = [
        ("/echo?q=1", "post", {"X-Empty": "", "X-Mixed-Case": "Value With Spaces"}, b64(b"hello"), 200, check_post),
        ("/cookies", "GET", {}, None, 200, check_cookies),
        ("/redirect", "GET", {}, None, 302, check_redirect),
        ("/empty", "HEAD", {}, None, 200, check_head),
        ("/empty", "GET", {}, None, 200, check_empty),
        ("/echo", "brew", {}, None, 200, check_extension),
        ("/echo", "PUT", {}, "", 200, check_empty_body),
        ("/latin1", "GET", {}, None, 200, check_latin1),
        ("/echo", "GET", {}, b64(b'{"q":1}'), 200, check_get_body),
        ("/echo", "POST", {"Host": "evil.example", "Transfer-Encoding": "chunked", "keep-alive": "x",
                           "Connection": "close", "Content-Length": "999"}, b64(b"abc"), 200,
         check_dropped_headers),
        ("/status/404", "DELETE", {}, None, 404, None),
    ]
    for path, method, headers, body, status, check in cases:
        before = len(service.requests)
        kwargs = {"body": body} if body is not None else {}
        rid, _ = send(cloud, conn, service.url + "///", path, method, headers, **kwargs)
        _, resp = answer(cloud, rid)
        assert resp["status"] == status, (path, method, resp)
        assert resp["request_id"] == rid
        req = service.wait_for(before + 1)[before]
        assert req["path"] == path
        if check:
            check(resp, req)


def test_failure_answers(cloud, relay, service):
    agent, conn = relay
    closed = Service()
    closed_url = closed.url
    closed.close()
    cases = [
        # (forward_url, path, method, extra, status, log line (level, text) or None)
        (service.url, "/echo", "GE T", {}, 400, None),
        (service.url, "/echo", "", {}, 400, None),
        (service.url, "/echo", "POST", {"body": "aGVsbG8"}, 400, ("WARN", "Lumivex tunnel: bad body encoding for ")),
        (closed_url, "/echo", "GET", {}, 502, ("ERROR", "Lumivex tunnel: forward failed for ")),
        (service.url, "/echo", "GET", {"headers": {"X-Bad": "a\r\nX-Injected: 1"}}, 502,
         ("ERROR", "Lumivex tunnel: forward failed for ")),
        (service.url, "/echo", "GET", {"headers": {"X-Bad\r\nX": "a"}}, 502,
         ("ERROR", "Lumivex tunnel: forward failed for ")),
        ("not a url", "/echo", "GET", {}, 502, ("ERROR", "Lumivex tunnel: forward failed for ")),
        # The body's encoding is judged before the target and the headers.
        ("not a url", "/echo", "POST", {"body": "aGVsbG8"}, 400, ("WARN", "Lumivex tunnel: bad body encoding for ")),
        (service.url, "/echo", "POST", {"body": "aGVsbG8", "headers": {"X-Bad": "a\r\nb"}}, 400,
         ("WARN", "Lumivex tunnel: bad body encoding for ")),
    ]
    for forward_url, path, method, extra, status, line in cases:
        mark = agent.mark()
        headers = extra.pop("headers", {})
        rid, _ = send(cloud, conn, forward_url, path, method, headers, **extra)
        p, resp = answer(cloud, rid)
        assert resp == {"type": "response", "request_id": rid, "status": status, "headers": {}, "body": None}
        assert list(resp) == ["type", "request_id", "status", "headers", "body"]
        if line:
            agent.wait_for_line(line[1] + rid, level=line[0], start=mark)
        else:
            assert not [r for r in agent.records()[mark:] if rid in r.message and r.level in ("WARN", "ERROR")]
    assert service.requests == []


def test_host_escapes_are_refused_and_nothing_is_contacted(cloud, relay, service, canary):
    agent, conn = relay
    c = canary.port
    cases = [
        (service.url, f"@127.0.0.2:{c}/x"),
        (service.url, f"\\@127.0.0.2:{c}/x"),
        (service.url, f":x@127.0.0.2:{c}/x"),
        ("http://127.0.0.2", f":{c}/x"),
        ("http://127.0.0", f".2:{c}/x"),
        (f"http://127.0.0.1:{service.port}", f"@127.0.0.2:{c}"),
    ]
    for forward_url, path in cases:
        mark = agent.mark()
        rid, _ = send(cloud, conn, forward_url, path)
        _, resp = answer(cloud, rid)
        assert resp["status"] == 400, (forward_url, path, resp)
        assert resp["headers"] == {} and resp["body"] is None
        agent.wait_for_line(re.compile(r"^Lumivex tunnel: refused request " + re.escape(rid)), level="WARN",
                            start=mark)
    time.sleep(0.3)
    assert canary.connections == 0
    assert service.requests == []
    # The canary does count what reaches it.
    rid, _ = send(cloud, conn, f"http://127.0.0.2:{c}", "/")
    answer(cloud, rid)
    assert canary.connections == 1


def test_forwards_one_after_another_share_one_connection(cloud, relay, service):
    agent, conn = relay
    for i in range(5):
        rid, _ = send(cloud, conn, service.url, f"/echo?i={i}")
        assert answer(cloud, rid)[1]["status"] == 200
    peers = [r["peer"] for r in service.wait_for(5)]
    assert len(set(peers)) == 1, peers


def test_answers_go_out_in_completion_order(cloud, relay, service):
    agent, conn = relay
    slow, _ = send(cloud, conn, service.url, "/slow?s=1.5")
    service.wait_for(1)
    fast, _ = send(cloud, conn, service.url, "/echo")
    first = cloud.ms.wait_for_published(topic="lumivex-upstream", count=1)
    second = cloud.ms.wait_for_published(topic="lumivex-upstream", count=2)
    assert [first.context, second.context] == [fast, slow]


def test_quotes_and_backslashes_in_the_request_id(cloud, relay, service):
    agent, conn = relay
    rid = 'odd "id" \\ with\ttab'
    send(cloud, conn, service.url, "/echo", request_id=rid)
    p, resp = answer(cloud, rid)
    assert p.json()["context"] == rid and resp["request_id"] == rid
    assert list(p.json()) == ["payload", "context"]


def test_logs_carry_no_request_content(cloud, relay, service):
    agent, conn = relay
    secret_cookie, secret_auth, secret_body, secret_query = "sess=c00kie", "Bearer t0ken", b"b0dysecret", "k3y=1"
    rid, _ = send(cloud, conn, service.url, f"/echo?{secret_query}", "POST",
                  {"Cookie": secret_cookie, "Authorization": secret_auth}, b64(secret_body))
    answer(cloud, rid)
    agent.wait_for_line(f"Lumivex tunnel: response sent for {rid}")
    text = "\n".join(agent.lines())
    for secret in (secret_cookie, secret_auth, secret_body.decode(), b64(secret_body), secret_query):
        assert secret not in text
    agent.wait_for_line(f"Lumivex tunnel: forwarding POST {service.url}/echo (request_id={rid})", level="DEBUG")
    agent.wait_for_line(re.compile(r"^Lumivex tunnel: raw frame: messageId=.* \(\d+ bytes\)$"), level="DEBUG")


def test_unwrappable_messages_are_not_acknowledged(cloud, relay, service):
    agent, conn = relay
    mark = agent.mark()
    cloud.ms.send_text(conn, '{"payload":"eyJ0eXBlIjoicmVxdWVzdCJ9Cg","messageId":"m-1"}')
    agent.wait_for_line("Lumivex tunnel: failed to unwrap message: ", level="WARN", start=mark)
    mid = cloud.ms.deliver(conn, {"type": "response", "request_id": "r", "status": 200, "headers": {}})
    cloud.ms.wait_for_ack(mid)
    rid, _ = send(cloud, conn, service.url, "/echo")
    answer(cloud, rid)
    assert [a for c, a in cloud.ms.acks(conn) if a.get("messageId") == "m-1"] == []
    assert len(cloud.ms.published(topic="lumivex-upstream")) == 1
