"""The online check: authentication every 4 s decides online or autonomous."""
import time

from cloud import Answer

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."


def test_reachable_cloud_goes_online_at_once_and_says_so_once(cloud, agent_factory):
    agent = agent_factory()
    param = agent.wait_for_line("Parameter 'c2c_reconnect_time' set to 4 seconds", timeout=10)
    assert param.level == "INFO"
    rec = agent.wait_for_line(ONLINE, timeout=6)
    assert rec.level == "INFO"
    # The first check runs at once; later ones follow every 4 s and stay silent.
    cloud.rest.wait_for("authenticate", count=4, timeout=15)
    assert len(agent.find(ONLINE)) == 1
    assert agent.find(AUTONOMOUS) == []


def test_refused_cloud_stays_autonomous_without_a_transition_line(cloud, agent_factory):
    cloud.rest.set_default("authenticate", Answer.unauthorized("nope"))
    agent = agent_factory()
    cloud.rest.wait_for("authenticate", count=2, timeout=12)
    time.sleep(0.5)
    assert agent.find(ONLINE) == [] and agent.find(AUTONOMOUS) == []
    # Autonomous: the command link does not connect.
    assert cloud.ms.connections(kind="consumer", topic=f"commands-{cloud.agent_id}") == []


def test_each_transition_is_logged_once(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=8)
    # Three failing checks in a row give one line.
    cloud.rest.set_default("authenticate", Answer.error(500))
    agent.wait_for_line(AUTONOMOUS, timeout=10)
    n = len(cloud.rest.requests("authenticate"))
    cloud.rest.wait_for("authenticate", count=n + 3, timeout=20)
    assert len(agent.find(AUTONOMOUS)) == 1
    # Back online, then away again: one line for each change.
    cloud.rest.restore_default("authenticate")
    mark = agent.mark()
    agent.wait_for_line(ONLINE, timeout=10, start=mark)
    cloud.rest.set_default("authenticate", Answer.unauthorized("gone"))
    agent.wait_for_line(AUTONOMOUS, timeout=10, start=agent.mark())
    assert len(agent.find(ONLINE)) == 2
    assert len(agent.find(AUTONOMOUS)) == 2


def test_cloud_that_never_answers_turns_the_agent_autonomous_after_the_time_out(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line(ONLINE, timeout=8)
    # With the command link connected only the online check authenticates.
    agent.wait_for_line("Websocket connection created successfully", timeout=10)
    cloud.rest.set_default("authenticate", Answer.hang())
    start = time.time()
    rec = agent.wait_for_line(AUTONOMOUS, timeout=45)
    assert rec.level == "INFO"
    # Authentication gives up after its 30 s, not before.
    assert time.time() - start > 25
