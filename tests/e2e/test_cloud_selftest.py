"""The simulated cloud checked with a plain client: it must behave as the
agent's tests assume before it can judge the agent."""

import asyncio
import base64
import json
import ssl

import aiohttp
import pytest

from cloud import Answer

SHORT = 1.5  # seconds a client waits where the simulator must stay silent


def run(coro):
    return asyncio.run(coro)


def body(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode()


def text(obj) -> str:
    return json.dumps(obj, separators=(",", ":"))


def id_headers(cloud, name="Agent-Id"):
    return {name: cloud.agent_id, "Agent-Secret": cloud.agent_secret,
            "Content-Type": "application/json", "Accept": "application/json"}


async def request(cloud, method, path, data=None, headers=None, timeout=10):
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=timeout)) as s:
        async with s.request(method, cloud.base_url + path, data=data, headers=headers,
                             ssl=cloud.ca.client_context()) as r:
            return r.status, await r.read()


async def authenticate(cloud):
    status, raw = await request(cloud, "POST", "/agent/authenticate", body(
        {"agentId": cloud.agent_id, "agentSecret": cloud.agent_secret}),
        {"Content-Type": "application/json"})
    assert status == 200
    return json.loads(raw)


def consumer_url(cloud, auth, subscription="Sub0000001"):
    cc = auth["commandAndControlChannel"]
    return (f"{cloud.consumer_gateway}/{cc['channel']}/{subscription}"
            f"?subscriptionType=Key_Shared&receiverQueueSize=50&token={cc['token']}")


class Client:
    """One aiohttp WebSocket client session against the simulator."""

    def __init__(self, cloud):
        self.cloud = cloud

    async def __aenter__(self):
        self.session = aiohttp.ClientSession()
        return self

    async def __aexit__(self, *exc):
        await self.session.close()

    async def ws(self, url, **kw):
        return await self.session.ws_connect(url, ssl=self.cloud.ca.client_context(),
                                             autoping=False, **kw)


def in_thread(fn, *args, **kw):
    """Call a blocking simulator helper without blocking the client's loop."""
    return asyncio.to_thread(fn, *args, **kw)


# ---- REST ----

def test_rest_scripts_answers_in_order_then_default(cloud):
    cloud.rest.push("programs", Answer.no_content(), Answer.raw(b"not json", 200))
    cloud.rest.set_programs([{"id": "p1", "name": "One"}])

    async def go():
        return [await request(cloud, "GET", "/agent/authenticated/programs",
                              headers=id_headers(cloud)) for _ in range(3)]
    answers = run(go())
    assert answers == [(204, b""), (200, b"not json"),
                       (200, b'{"programs":[{"id":"p1","name":"One"}]}')]
    assert [r.answer for r in cloud.rest.requests("programs")] == ["204", "200", "200"]


def test_rest_records_method_path_query_headers_and_exact_body(cloud):
    raw = b'{"buildId":"b-1","buildLogType":"info","message":"[Agent] Done."}'
    hdrs = id_headers(cloud, "Agent-ID")
    status, _ = run(request(cloud, "POST", "/agent/authenticated/builds/add-log?x=1", raw, hdrs))
    assert status == 200
    (rec,) = cloud.rest.requests("build_log")
    assert (rec.method, rec.path, rec.query, rec.body) == \
        ("POST", "/agent/authenticated/builds/add-log", "x=1", raw)
    assert "Agent-ID" in rec.header_names()          # the name as sent
    assert rec.header("agent-secret") == cloud.agent_secret
    assert rec.json()["message"] == "[Agent] Done."


def test_rest_default_auth_answer_is_complete_and_checks_credentials(cloud):
    auth = run(authenticate(cloud))
    assert auth["commandAndControlChannel"]["token"] == cloud.tokens.command
    assert set(auth["lumivexTunnel"]) == {"consumerToken", "producerToken"}
    assert auth["terminalTunnel"]["consumeWsUrl"] == cloud.consumer_gateway
    status, raw = run(request(cloud, "POST", "/agent/authenticate",
                              body({"agentId": cloud.agent_id, "agentSecret": "wrong"})))
    assert status == 401 and "message" in json.loads(raw)
    status, _ = run(request(cloud, "GET", "/agent/authenticated/programs",
                            headers={"Agent-Id": cloud.agent_id}))
    assert status == 401
    status, _ = run(request(cloud, "GET", "/agent/unknown", headers=id_headers(cloud)))
    assert status == 404 and cloud.rest.requests("/agent/unknown")


def test_rest_routes_outside_the_table_can_be_scripted(cloud):
    cloud.rest.push(("GET", "/releases/latest"), Answer.text("1.0.26"))
    assert run(request(cloud, "GET", "/releases/latest")) == (200, b"1.0.26")
    assert run(request(cloud, "GET", "/releases/latest"))[0] == 404
    assert len(cloud.rest.requests(("GET", "/releases/latest"))) == 2


def test_stopped_cloud_refuses_connections_and_reset_restarts_it(cloud):
    cloud.stop()
    with pytest.raises(aiohttp.ClientConnectorError):
        run(request(cloud, "POST", "/agent/authenticate", b"{}"))
    cloud.reset()
    assert run(authenticate(cloud))["commandAndControlChannel"]["token"] == cloud.tokens.command


def test_rest_hang_and_drop(cloud):
    cloud.rest.push("build_completed", Answer.hang(), Answer.drop())
    path = "/agent/authenticated/builds/set-status/completed"
    with pytest.raises(asyncio.TimeoutError):
        run(request(cloud, "POST", path, b"{}", id_headers(cloud), timeout=SHORT))
    with pytest.raises(aiohttp.ClientError):
        run(request(cloud, "POST", path, b"{}", id_headers(cloud)))
    assert [r.answer for r in cloud.rest.requests("build_completed")] == ["hang", "drop"]


# ---- consumer sockets ----

def test_consumer_rejects_unknown_token(cloud):
    async def go():
        auth = await authenticate(cloud)
        auth["commandAndControlChannel"]["token"] = "not-a-token"
        async with Client(cloud) as c:
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await c.ws(consumer_url(cloud, auth))
            return e.value.status
    assert run(go()) == 401
    (conn,) = cloud.ms.connections("consumer")
    assert conn.state == "rejected"


def test_consumer_delivery_and_ack_on_the_same_connection(cloud):
    topic = f"commands-{cloud.agent_id}"
    queued = cloud.ms.publish(topic, {"type": "request:program-overview", "data": {}})

    async def go():
        auth = await authenticate(cloud)
        async with Client(cloud) as c:
            ws = await c.ws(consumer_url(cloud, auth, "AbCdEfGhIj"))
            first = json.loads((await ws.receive()).data)   # held until a consumer came
            conn = await in_thread(cloud.ms.wait_for_connection, "consumer", topic)
            mid = await in_thread(cloud.ms.deliver, conn, b"\xff raw bytes")
            second = json.loads((await ws.receive()).data)
            await in_thread(cloud.ms.send_text, conn, "[1,2]")
            third = (await ws.receive()).data
            await ws.send_str(text({"ack": True, "messageId": mid}))
            ack_conn, frame = await in_thread(cloud.ms.wait_for_ack, mid)
            await ws.close()
            return conn, first, second, third, mid, ack_conn, frame
    conn, first, second, third, mid, ack_conn, frame = run(go())
    assert conn.subscription == "AbCdEfGhIj"
    assert conn.query == {"subscriptionType": "Key_Shared", "receiverQueueSize": "50",
                          "token": cloud.tokens.command}
    assert first["messageId"] == queued
    assert json.loads(base64.b64decode(first["payload"]))["type"] == "request:program-overview"
    assert second == {"payload": base64.b64encode(b"\xff raw bytes").decode(), "messageId": mid}
    assert third == "[1,2]"
    assert ack_conn.id == conn.id
    assert frame.data == '{"ack":true,"messageId":"%s"}' % mid
    assert cloud.ms.acks(conn)[0][1] == {"ack": True, "messageId": mid}


def test_pings_are_answered_and_mute_stops_reading(cloud):
    async def go():
        auth = await authenticate(cloud)
        async with Client(cloud) as c:
            ws = await c.ws(consumer_url(cloud, auth))
            conn = await in_thread(cloud.ms.wait_for_connection, "consumer")
            await ws.ping(b"p1")
            pong = await ws.receive(timeout=10)
            await in_thread(cloud.ms.mute, conn)
            await ws.ping(b"p2")
            await ws.send_str("while muted")
            with pytest.raises(asyncio.TimeoutError):
                await ws.receive(timeout=SHORT)
            unread = [f.data for f in cloud.ms.connection(conn.id).received(None)]
            # The service reads nothing, so the client's writes end up blocked.
            blocked = False
            chunk = b"x" * (1 << 20)
            for _ in range(256):
                try:
                    await asyncio.wait_for(ws.send_bytes(chunk), SHORT)
                except asyncio.TimeoutError:
                    blocked = True
                    break
            return pong, unread, blocked
    pong, unread, blocked = run(go())
    assert (pong.type, pong.data) == (aiohttp.WSMsgType.PONG, b"p1")
    assert unread == [b"p1"]
    assert blocked


def test_unmute_resumes_reading(cloud):
    async def go():
        auth = await authenticate(cloud)
        async with Client(cloud) as c:
            ws = await c.ws(consumer_url(cloud, auth))
            conn = await in_thread(cloud.ms.wait_for_connection, "consumer")
            await in_thread(cloud.ms.mute, conn)
            await ws.ping(b"late")
            await ws.send_str("later")
            await asyncio.sleep(0.2)
            await in_thread(cloud.ms.unmute, conn)
            pong = await ws.receive(timeout=10)
            _, frame = await in_thread(cloud.ms.wait_for_frame, conn)
            return pong, frame
    pong, frame = run(go())
    assert pong.data == b"late" and frame.data == "later"


def test_server_drop_and_close(cloud):
    async def go():
        auth = await authenticate(cloud)
        async with Client(cloud) as c:
            ws1 = await c.ws(consumer_url(cloud, auth, "S1"))
            ws2 = await c.ws(consumer_url(cloud, auth, "S2"))
            c1 = await in_thread(cloud.ms.wait_for_connection, "consumer", count=1)
            c2 = await in_thread(cloud.ms.wait_for_connection, "consumer", count=2)
            await in_thread(cloud.ms.drop, c1)
            m1 = await ws1.receive(timeout=10)
            await in_thread(cloud.ms.close, c2, 1011, "bye")
            m2 = await ws2.receive(timeout=10)
            await in_thread(cloud.ms.wait_closed, c1)
            return m1, m2
    m1, m2 = run(go())
    assert m1.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    assert (m2.type, m2.data) == (aiohttp.WSMsgType.CLOSE, 1011)


def test_refused_and_never_answered_handshakes(cloud):
    cloud.ms.refuse("consumer", 503)
    cloud.ms.hang_handshake("producer")
    auth = run(authenticate(cloud))

    async def go():
        async with Client(cloud) as c:
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await c.ws(consumer_url(cloud, auth))
            prod = f"{cloud.producer_gateway}/lumivex-upstream?token=" + \
                auth["lumivexTunnel"]["producerToken"]
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(c.ws(prod), SHORT)
            return e.value.status
    assert run(go()) == 503
    assert [c.state for c in cloud.ms.connections()] == ["refused", "hung"]


# ---- producer sockets and log channels ----

def test_producer_receipts_and_published_records(cloud):
    async def go():
        auth = await authenticate(cloud)
        url = f"{cloud.producer_gateway}/lumivex-upstream?token=" + \
            auth["lumivexTunnel"]["producerToken"]
        async with Client(cloud) as c:
            ws = await c.ws(url)
            await ws.send_str(text({"payload": base64.b64encode(b'{"k":1}').decode(),
                                    "context": "req-1"}))
            receipt = json.loads((await ws.receive(timeout=10)).data)
            await ws.send_str("no json")
            error = json.loads((await ws.receive(timeout=10)).data)
            return receipt, error
    receipt, error = run(go())
    first, second = cloud.ms.published(topic="lumivex-upstream")
    assert receipt == {"result": "ok", "messageId": first.message_id, "context": "req-1"}
    assert first.payload_json() == {"k": 1} and first.context == "req-1"
    assert error["result"] != "ok" and second.payload is None


def test_log_channel_grant_connects_and_records(cloud):
    grant = cloud.log_channel_grant("p1")
    cloud.rest.set_grants([grant])
    assert grant["channelName"] == "program-log-channel-p1"
    assert grant["channelType"] == {"type": "program-log-channel", "programId": "p1"}

    async def go():
        status, raw = await request(cloud, "GET", "/agent/authenticated/web-socket-channels",
                                    headers={"Accept": "application/json",
                                             "Agent-ID": cloud.agent_id,
                                             "Agent-Secret": cloud.agent_secret})
        (g,) = json.loads(raw)
        async with Client(cloud) as c:
            with pytest.raises(aiohttp.WSServerHandshakeError):
                await c.ws(g["url"].split("?")[0] + "?token=wrong")
            ws = await c.ws(g["url"])
            inner = body({"body": "hello", "createdAt": 1000000000})
            await ws.send_str(text({"payload": base64.b64encode(inner).decode()}))
            receipt = await ws.receive(timeout=10)
            return receipt
    receipt = run(go())
    assert json.loads(receipt.data)["result"] == "ok"
    (msg,) = cloud.ms.log_messages("program-log-channel-p1")
    assert msg.payload_json() == {"body": "hello", "createdAt": 1000000000}


# ---- TLS ----

def test_certificate_for_another_host_is_refused(cloud):
    port = cloud.serve_extra(dns_names=["wrong.example"])

    async def go():
        async with aiohttp.ClientSession() as s:
            with pytest.raises(aiohttp.ClientConnectorCertificateError):
                await s.get(f"https://127.0.0.1:{port}/agent/authenticate",
                            ssl=cloud.ca.client_context())
            # The same CA and server, with the right name, are fine.
            async with s.post(f"https://127.0.0.1:{cloud.port}/agent/authenticate",
                              ssl=cloud.ca.client_context()) as r:
                return r.status
    assert run(go()) == 401


def test_silent_listener_never_completes_a_handshake(cloud):
    port = cloud.silent_listener()

    async def go():
        ctx = cloud.ca.client_context()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, ssl=ctx, server_hostname="localhost"), SHORT)
    run(go())


# ---- agent runner ----

def test_agent_runner_parses_log_lines(tmp_path, cloud_ca):
    from agent import AgentProcess, agent_env, write_config
    script = tmp_path / "fake-agent"
    script.write_text(
        "#!/bin/sh\n"
        "echo '2025-03-01T09:30:05Z [Velquor Agent] INFO: Agent version 1.0.25' >&2\n"
        "printf '2025-03-01T09:30:06Z [Velquor Agent] DEBUG: two\\nlines\\n' >&2\n"
        "echo \"2025-03-01T09:30:07Z [Velquor Agent] WARN: $LOG_FILTER_LEVEL $SSL_CERT_FILE\" >&2\n"
        "grep -q 'agent_id: \"7\"' config/default.yml || exit 3\n"
        "exec sleep 30\n")
    script.chmod(0o755)
    write_config(str(tmp_path / "config" / "default.yml"), {"agent_id": "7", "http_port": 1})
    agent = AgentProcess(str(script), str(tmp_path), agent_env(cloud_ca.ca_file)).start()
    rec = agent.wait_for_line("lines", level="DEBUG", timeout=10)
    assert rec.message == "two\nlines" and rec.time == "2025-03-01T09:30:06Z"
    assert agent.wait_for_line("debug ", timeout=10).level == "WARN"
    assert agent.messages("INFO") == ["Agent version 1.0.25"]
    assert agent.stop() == -15
