"""Per-program log channels: the agent connects every granted channel at
start-up, before the command link, and keeps the live ones."""
import time

from cloud import Answer


def test_granted_channels_are_connected_at_start_up_and_kept_alive(cloud, agent_factory):
    cloud.rest.set_grants([cloud.log_channel_grant("p1"), cloud.log_channel_grant("p2")])
    agent = agent_factory()
    param = agent.wait_for_line("Parameter 'c2c_reconnect_time' set to 4 seconds", timeout=10)
    ok = agent.wait_for_line("Channel manager initialized successfully.", timeout=15)
    assert ok.level == "INFO"
    messages = agent.messages()
    assert messages.index(param.message) < messages.index(ok.message)
    first = {c.topic: c for c in cloud.ms.connections(kind="log")}
    assert set(first) >= {"program-log-channel-p1", "program-log-channel-p2"}, first
    grant_call = cloud.rest.requests("channel_grants")[0]
    assert "Agent-ID" in grant_call.header_names()
    # The command link starts after the channel manager.
    agent.wait_for_line("Websocket connection created successfully", timeout=15)
    # Pings are answered: three keep-alive rounds later the same sockets are in use.
    time.sleep(10)
    assert not agent.find("failed to respond")
    for name, conn in first.items():
        assert conn.is_open, name
        assert conn.received("ping"), name
    assert len(cloud.ms.connections(kind="log")) == len(first)


def test_failed_grant_fetch_is_logged_and_start_up_goes_on(cloud, agent_factory):
    cloud.rest.set_default("channel_grants", Answer.error(500))
    agent = agent_factory()
    rec = agent.wait_for_line("Failed to initialize channel manager: ", timeout=15)
    assert rec.level == "ERROR"
    assert rec.message == ('Failed to initialize channel manager: NoGrants("Failed to retrieve channel grants '
                           'during initialisation. The API returned no data.")')
    agent.wait_for_line("Agent version 1.0.25", timeout=5)
    agent.wait_for_line("Websocket connection created successfully", timeout=15)
