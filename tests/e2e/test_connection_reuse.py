"""REST requests reuse the agent's kept-alive TLS connection to the cloud, and
a new connection resumes the TLS session instead of a full handshake."""
from cloud import Answer

ONLINE = "Transitioning from autonomous mode to online mode."


def test_authentications_every_4s_reuse_one_connection(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=8)
    agent.wait_for_line("Websocket connection created successfully", timeout=10)
    first = len(cloud.rest.requests("authenticate"))
    cloud.rest.wait_for("authenticate", count=first + 3, timeout=20)
    later = cloud.rest.requests("authenticate")[first:first + 3]
    seen_before = {r.peer for r in cloud.rest.requests() if r.seq < later[0].seq}
    # Every later authentication came over a connection that was already open.
    assert all(r.peer for r in later)
    assert {r.peer for r in later} <= seen_before, [r.peer for r in cloud.rest.requests()]


def test_new_connection_after_a_drop_resumes_the_tls_session(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=8)
    # The cloud cuts the connection under one request; the next one connects anew.
    cloud.rest.push("authenticate", Answer.drop())
    dropped = cloud.rest.wait_for("authenticate", predicate=lambda r: r.answer == "drop", timeout=10)
    after = cloud.rest.wait_for("authenticate", predicate=lambda r: r.seq > dropped.seq, timeout=10)
    assert after.peer != dropped.peer
    assert after.tls_resumed
