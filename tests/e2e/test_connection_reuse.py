"""REST requests reuse the agent's kept-alive TLS connection to the cloud, and
a new connection resumes the TLS session instead of a full handshake."""
ONLINE = "Transitioning from autonomous mode to online mode."


def test_authentications_every_4s_reuse_kept_alive_connections(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=20)
    agent.wait_for_line("Websocket connection created successfully", timeout=20)
    first = len(cloud.rest.requests("authenticate"))
    cloud.rest.wait_for("authenticate", count=first + 5, timeout=30)
    requests = cloud.rest.requests()
    assert all(r.peer for r in requests)
    # The online check, the tunnels, the channel refresh and the reports call
    # the cloud on their own clocks; when three are in flight at once a third
    # connection is right. Without reuse every request would have its own.
    peers = {r.peer for r in requests}
    assert len(peers) <= 4 and len(requests) >= 3 * len(peers), [
        (r.seq, r.endpoint, r.peer, round(r.time % 100, 3)) for r in requests]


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
