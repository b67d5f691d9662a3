"""REST requests reuse the agent's kept-alive TLS connection to the cloud, and
a new connection resumes the TLS session instead of a full handshake."""
ONLINE = "Transitioning from autonomous mode to online mode."


def test_authentications_every_4s_reuse_one_connection(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=20)
    agent.wait_for_line("Websocket connection created successfully", timeout=20)
    first = len(cloud.rest.requests("authenticate"))
    cloud.rest.wait_for("authenticate", count=first + 3, timeout=20)
    later = cloud.rest.requests("authenticate")[first:first + 3]
    seen_before = {r.peer for r in cloud.rest.requests() if r.seq < later[0].seq}
    # Every later authentication came over a connection that was already open.
    assert all(r.peer for r in later)
    assert {r.peer for r in later} <= seen_before, [r.peer for r in cloud.rest.requests()]


def test_new_connection_after_a_cut_resumes_the_tls_session(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=20)
    mark = cloud.rest.wait_for("authenticate").seq
    before = {r.peer for r in cloud.rest.requests() if r.seq <= mark}
    # The cloud cuts every connection; the next authentication connects anew.
    cloud.cut_connections()
    after = cloud.rest.wait_for("authenticate", predicate=lambda r: r.seq > mark and r.peer not in before,
                                timeout=10)
    assert after.tls_resumed, [(r.seq, r.endpoint, r.peer, r.tls_resumed) for r in cloud.rest.requests()]
