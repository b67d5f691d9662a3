"""The command link: commands delivered on the consumer socket are carried out
one at a time and acknowledged on the connection they came in on."""
import json
import re
import time

import pytest

from cloud import Answer, b64

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."


@pytest.fixture
def linked(cloud, agent_factory):
    agent = agent_factory()
    agent.wait_for_line("Websocket connection created successfully", timeout=15)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}")
    return agent, conn


def test_consumer_url_carries_subscription_and_token(cloud, linked):
    agent, conn = linked
    assert re.fullmatch(r"[A-Za-z0-9]{10}", conn.subscription)
    assert conn.raw_query == f"subscriptionType=Key_Shared&receiverQueueSize=50&token={cloud.tokens.command}"
    line = agent.wait_for_line("Connecting to command and control channel")
    assert line.message == (f"Connecting to command and control channel commands-{cloud.agent_id} at "
                            f"{cloud.consumer_gateway}")
    assert cloud.tokens.command not in "\n".join(agent.lines())


def test_command_is_acknowledged_with_the_exact_frame_on_its_connection(cloud, linked):
    agent, conn = linked
    mid = cloud.ms.deliver(conn, {"type": "request:program-overview", "data": {}})
    ack_conn, frame = cloud.ms.wait_for_ack(mid, timeout=10)
    assert ack_conn.id == conn.id
    assert frame.data == json.dumps({"ack": True, "messageId": mid}, separators=(",", ":"))
    agent.wait_for_line("Sent ACK for message")


CASES = [
    # (name, envelope text or payload, acknowledged, expected log line (level, message) or None)
    ("unknown type", {"type": "no:such-command"}, True,
     ("ERROR", "A message with an unsupported type arrived.")),
    ("remove", {"type": "request:remove-program", "data": {"programId": "p"}}, False, None),
    ("payload not json", b"hello there", False, ("ERROR", "A malformed message arrived.")),
    ("no type", {"data": {}}, False, None),
    ("type not text", {"type": 3}, False, None),
    ("array envelope", "RAW:" + json.dumps([b64(b'{"type":"x:y"}'), "arr-1"]), True,
     ("ERROR", "A message with an unsupported type arrived.")),
    ("not an envelope", "RAW:[1,2]", False, ("INFO", "Unable to decode JSON")),
    ("unpadded payload", "RAW:" + json.dumps({"payload": "eyJ0eXBlIjoieCJ9Cg", "messageId": "np-1"}), False,
     ("INFO", re.compile(r"^Error: Message envelope base64 decode error: .+"))),
    ("payload not utf-8", "RAW:" + json.dumps({"payload": b64(b"\xff\xfe{}"), "messageId": "u8-1"}), False,
     ("INFO", re.compile(r"^Error: Could not convert decoded bytes to utf8: .+"))),
]


# Errors that tasks other than the command reader log on their own schedule: the
# WireGuard refresh runs whenever the online check comes back online, which on a
# loaded machine may happen during any test, and the simulated cloud has no
# WireGuard configuration for the agent.
OTHER_TASKS_ERRORS = ("VQR-E10015 ",)


@pytest.mark.parametrize("name,item,acked,line", CASES, ids=[c[0] for c in CASES])
def test_acknowledgement_rules(cloud, linked, name, item, acked, line):
    agent, conn = linked
    mark = agent.mark()
    if isinstance(item, str) and item.startswith("RAW:"):
        text = item[4:]
        cloud.ms.send_text(conn, text)
        parsed = json.loads(text)
        mid = parsed[1] if isinstance(parsed, list) and len(parsed) == 2 else (
            parsed.get("messageId") if isinstance(parsed, dict) else None)
    else:
        mid = cloud.ms.deliver(conn, item)
    # A command that is always acknowledged follows; once its ack is back the
    # first one has been dealt with (commands are carried out in order).
    after = cloud.ms.deliver(conn, {"type": "request:program-overview"})
    cloud.ms.wait_for_ack(after, timeout=10)
    acked_ids = [parsed.get("messageId") for _, parsed in cloud.ms.acks(conn)]
    assert (mid in acked_ids) == acked, acked_ids
    records = agent.records()[mark:]
    if line:
        level, pattern = line
        hits = [r for r in records if (pattern.search(r.message) if hasattr(pattern, "search")
                                       else r.message == pattern)]
        assert len(hits) == 1, [r.message for r in records]
        assert hits[0].level == level
    else:
        assert not [r for r in records if r.level == "ERROR" and not r.message.startswith(OTHER_TASKS_ERRORS)], \
            [r.message for r in records]


def test_silent_server_is_dropped_and_the_link_reconnects(cloud, linked):
    agent, conn = linked
    auths = len(cloud.rest.requests("authenticate"))
    mark = agent.mark()
    cloud.ms.mute(conn)
    lost = agent.wait_for_line("Maximum pings of 3 lost", timeout=20, start=mark)
    assert lost.level == "INFO"
    agent.wait_for_line("Reconnecting", timeout=5, start=mark)
    new = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}",
                                       predicate=lambda c: c.id != conn.id, timeout=10)
    assert new.subscription != conn.subscription
    assert len(cloud.rest.requests("authenticate")) > auths
    # The new connection carries commands.
    mid = cloud.ms.deliver(new, {"type": "request:program-overview"})
    ack_conn, _ = cloud.ms.wait_for_ack(mid, timeout=10)
    assert ack_conn.id == new.id


def test_autonomous_spell_keeps_the_socket_and_reading_resumes_on_it(cloud, linked):
    agent, conn = linked
    agent.wait_for_line(ONLINE)
    cloud.rest.set_default("authenticate", Answer.unauthorized("away"))
    agent.wait_for_line(AUTONOMOUS, timeout=10)
    mid = cloud.ms.deliver(conn, {"type": "request:program-overview"})
    time.sleep(3)
    assert cloud.ms.acks(conn) == []
    assert conn.is_open
    cloud.rest.restore_default("authenticate")
    agent.wait_for_line(ONLINE, timeout=10, start=agent.mark())
    ack_conn, _ = cloud.ms.wait_for_ack(mid, timeout=10)
    assert ack_conn.id == conn.id
    # The relay and terminal tunnels have consumers of their own, which may
    # connect at any time: only the command topic's are the command link's.
    assert [c.id for c in cloud.ms.connections(kind="consumer", topic=conn.topic)] == [conn.id]
