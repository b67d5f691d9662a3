"""The relay tunnel under hung services, oversized answers, lost sockets and
refused connections."""
import time

from relay_services import CONNECTED, Service, Silent, answer, send

AUTONOMOUS = "Transitioning from online mode to autonomous mode."


def peak_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_hung_services_do_not_starve_the_agent(cloud, relay):
    agent, conn = relay
    hung = [Service() for _ in range(20)]
    normal = Service()
    try:
        for s in hung:
            send(cloud, conn, s.url, "/hang")
        for s in hung:
            s.wait_for(1)
        auths = len(cloud.rest.requests("authenticate"))
        rid, _ = send(cloud, conn, normal.url, "/echo")
        _, resp = answer(cloud, rid, timeout=10)
        assert resp["status"] == 200
        # Authentication goes on (it shares no thread with the hung forwards).
        cloud.rest.wait_for("authenticate", count=auths + 2, timeout=15)
        assert not agent.find(AUTONOMOUS)
        assert agent.running
    finally:
        for s in hung + [normal]:
            s.close()


def test_oversized_answer_gives_502_with_bounded_memory(cloud, relay, service):
    agent, conn = relay
    # An answer that fits goes out whole and is logged as a large write.
    rid, _ = send(cloud, conn, service.url, "/big?n=8000000")
    p, resp = answer(cloud, rid, timeout=30)
    assert resp["status"] == 200 and len(p.payload) > 8_000_000
    agent.wait_for_line("Lumivex tunnel: writing large message to producer sink (", level="INFO")

    mark = agent.mark()
    rid, _ = send(cloud, conn, service.url, "/big?n=200000000")
    _, resp = answer(cloud, rid, timeout=60)
    assert resp == {"type": "response", "request_id": rid, "status": 502, "headers": {}, "body": None}
    line = agent.wait_for_line(f"Lumivex tunnel: response too large (", level="ERROR", start=mark)
    assert line.message.endswith(f", limit 31457280) for {rid}, sending 502")
    # The body stops at what could still fit (some 17.7 MB): the agent never
    # holds anything near the 200 MB the service sends.
    assert peak_rss_kib(agent.pid) < 160 * 1024


def test_large_answers_beyond_the_answer_budget_all_arrive(cloud, relay, service):
    agent, conn = relay
    # Six answers of some 21 MB each, all at once: far more than the agent
    # lets itself hold, so most wait for room; none fails, all arrive whole.
    size = 12_000_000
    rids = [send(cloud, conn, service.url, f"/big?n={size}&i={i}")[0] for i in range(6)]
    for rid in rids:
        p, resp = answer(cloud, rid, timeout=120)
        assert resp["status"] == 200
        assert len(resp["body"]) == (size + 2) // 3 * 4
    cloud.ms.forget_published()
    assert not agent.find("Lumivex tunnel: response too large")


def test_lost_producer_reconnects_after_one_second(cloud, relay, service):
    agent, conn = relay
    prod = cloud.ms.wait_for_connection("producer", topic="lumivex-upstream")
    mark = agent.mark()
    cloud.ms.close(prod, 1011, "going away")
    agent.wait_for_line('Lumivex tunnel: producer received Close frame: Some(CloseFrame { code: 1011, reason: "going away" })',
                        level="WARN", start=mark)
    agent.wait_for_line("Lumivex tunnel: producer connection lost, reconnecting", level="ERROR", start=mark)
    line = agent.wait_for_line("Lumivex tunnel disconnected, reconnecting in ", start=mark)
    assert line.message == "Lumivex tunnel disconnected, reconnecting in 1s..."
    agent.wait_for_line(CONNECTED, start=mark)
    conn2 = cloud.ms.wait_for_connection("consumer", topic=f"lumivex-requests-{cloud.agent_id}", count=2)
    cloud.ms.wait_closed(conn)
    rid, _ = send(cloud, conn2, service.url, "/echo")
    p, resp = answer(cloud, rid)
    assert resp["status"] == 200
    assert cloud.ms.connection(p.conn_id).id != prod.id

    # A producer cut without a closing handshake is noticed the same way.
    prod2 = cloud.ms.wait_for_connection("producer", topic="lumivex-upstream", count=2)
    mark = agent.mark()
    cloud.ms.drop(prod2)
    agent.wait_for_line("Lumivex tunnel: producer connection lost, reconnecting", level="ERROR", start=mark)
    agent.wait_for_line(CONNECTED, start=mark)


def test_consumer_close_reconnects(cloud, relay):
    agent, conn = relay
    mark = agent.mark()
    cloud.ms.close(conn, 1000, "")
    agent.wait_for_line("Lumivex tunnel: consumer closed", level="INFO", start=mark)
    agent.wait_for_line(CONNECTED, start=mark)


def test_backoff_doubles_and_resets_after_a_working_connection(cloud, agent_factory):
    cloud.ms.refuse("producer", 503)
    agent = agent_factory()
    topic = "lumivex-upstream"
    cloud.ms.wait_for_connection("producer", topic=topic, count=4, state=None, timeout=40)
    consumer_topic = f"lumivex-requests-{cloud.agent_id}"
    cloud.ms.wait_for_connection("consumer", topic=consumer_topic, count=4, state=None, timeout=10)
    refused = cloud.ms.connections(kind="producer", topic=topic)[:3]
    consumers = cloud.ms.connections(kind="consumer", topic=consumer_topic)[:3]
    for c in consumers:
        cloud.ms.wait_closed(c, timeout=10)
    # The wait runs from the refused producer to the closing of the consumer,
    # which stays open (and unread) through it.
    waits = [c.closed - p.opened for p, c in zip(refused, consumers)]
    for wait, expected in zip(waits, (1, 2, 4)):
        assert expected - 0.05 <= wait <= expected + 0.5, waits
    assert all(p.state == "refused" for p in refused)
    assert len(agent.find("Lumivex tunnel: producer connect failed: ", level="ERROR")) >= 3

    cloud.ms.accept("producer")
    agent.wait_for_line(CONNECTED, timeout=30)
    mark = agent.mark()
    prod = cloud.ms.wait_for_connection("producer", topic=topic, count=1)
    cloud.ms.drop(prod)
    line = agent.wait_for_line("Lumivex tunnel disconnected, reconnecting in ", start=mark)
    assert line.message.endswith("in 1s...")


def test_many_answers_with_receipts(cloud, relay, service):
    agent, conn = relay
    rids = [send(cloud, conn, service.url, f"/echo?n={i}")[0] for i in range(100)]
    for rid in rids:
        _, resp = answer(cloud, rid, timeout=30)
        assert resp["status"] == 200
    agent.wait_for_line("Lumivex tunnel: producer ack receipt: {\"result\":\"ok\"", level="DEBUG")
    assert not agent.find("Lumivex tunnel: producer sink write failed")


def test_nothing_connects_while_autonomous(cloud, agent_factory):
    from cloud import Answer
    cloud.rest.set_default("authenticate", Answer.error(500))
    agent = agent_factory()
    agent.wait_for_line("Lumivex tunnel: autonomous mode, waiting...", level="DEBUG", count=2, timeout=15)
    assert not cloud.ms.connections(kind="consumer", topic=f"lumivex-requests-{cloud.agent_id}")
    cloud.rest.restore_default("authenticate")
    agent.wait_for_line(CONNECTED, timeout=20)


def test_empty_agent_id_does_not_start_the_tunnel(cloud, agent_factory):
    agent = agent_factory(agent_id="")
    agent.wait_for_line("Lumivex tunnel: no agent_id configured, not starting", level="ERROR", timeout=20)
    time.sleep(1)
    assert len(agent.find("Lumivex tunnel")) == 1
    assert not cloud.ms.connections(kind="consumer", topic="lumivex-requests-")


def test_a_service_that_never_answers_stops_nothing_else(cloud, relay, service):
    agent, conn = relay
    silent = Silent()
    try:
        mids = [send(cloud, conn, silent.url, f"/hang?i={i}")[1] for i in range(64)]
        # Every request is acknowledged, although only some of them have a
        # slot; the others wait for one in their own tasks.
        cloud.ms.wait_for_ack(mids[-1], timeout=10)
        cloud.ms.send_ping(conn, b"while-hung-1")
        cloud.ms.wait_for_frame(conn, type_="pong", predicate=lambda f: f.data == b"while-hung-1", timeout=10)
        rid, _ = send(cloud, conn, service.url, "/echo")
        _, resp = answer(cloud, rid, timeout=10)
        assert resp["status"] == 200
        cloud.ms.send_ping(conn, b"while-hung-2")
        cloud.ms.wait_for_frame(conn, type_="pong", predicate=lambda f: f.data == b"while-hung-2", timeout=10)
        # The hung service holds its share of the slots and no more.
        assert silent.connections <= 16
        assert agent.running
    finally:
        silent.close()
