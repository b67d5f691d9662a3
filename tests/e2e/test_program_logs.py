"""Container log relay: the agent follows the container of every device
program through the real Docker Engine and publishes its lines on the
program's log channel, in batches, from the program's stored position."""
import calendar
import json
import os
import re
import time

import pytest

from cloud import Answer
from program_containers import position_path, rfc3339_nanos, unique_program_id

# Prints one line every 100 ms for ever: "tick 1", "tick 2", ...
TICKER = 'i=0; while true; do i=$((i+1)); echo "tick $i"; usleep 100000; done'


def channel_of(pid):
    return f"program-log-channel-{pid}"


def bodies(cloud, pid, start=0):
    return [m.payload_json()["body"] for m in cloud.ms.log_messages(channel_of(pid))[start:]]


def wait_for_body(cloud, pid, predicate, timeout=30):
    return cloud.ms.wait_for_published(topic=channel_of(pid), kind="log", timeout=timeout,
                                       predicate=lambda p: predicate(p.payload_json()["body"]))


def tick_numbers(texts):
    return [int(t.split()[1]) for t in texts if t.startswith("tick ")]


def agent_for(cloud, agent_factory, pid, name="Program"):
    cloud.rest.set_programs([{"id": pid, "name": name}])
    cloud.rest.set_grants([cloud.log_channel_grant(pid)])
    return agent_factory()


def read_position(pid):
    with open(position_path(pid)) as f:
        return f.read()


def expected_position_file(pid, micros):
    return json.dumps({"last_position": {pid: {"timestamp": str(micros)}}, "refresh_tailing": False},
                      separators=(",", ":"))


def wait_for_position(pid, content, timeout=15):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            last = read_position(pid)
        except FileNotFoundError:
            last = None
        if last == content:
            return
        time.sleep(0.1)
    assert last == content


def test_250_lines_arrive_in_order_in_batches_of_100_100_and_50(cloud, containers, agent_factory):
    pid = unique_program_id()
    containers.create_program_container(
        pid, 'i=1; while [ $i -le 250 ]; do echo "line $i"; i=$((i+1)); done; exec sleep 3600')
    lines = containers.wait_for_logs(pid, 250)
    agent = agent_for(cloud, agent_factory, pid)

    cloud.ms.wait_for_published(topic=channel_of(pid), kind="log", count=250, timeout=40)
    messages = cloud.ms.log_messages(channel_of(pid))
    assert len(messages) == 250
    for (time_text, text), message in zip(lines, messages):
        assert set(message.json()) == {"payload"}
        inner = message.payload.decode()
        assert inner == json.dumps({"body": text, "createdAt": rfc3339_nanos(time_text)}, separators=(",", ":"))
    assert [m.payload_json()["body"] for m in messages] == [f"line {i}\n" for i in range(1, 251)]

    # No stored position: the whole log at once, without backtracking.
    assert not agent.find("Backtracking logs")
    # The line is written once the batch has been handed over, so it may come
    # just after the messages themselves.
    agent.wait_for_line(re.compile(r"Sent \d+ logs for batching\."), level="DEBUG", count=3)
    sent = [r.message for r in agent.records("DEBUG") if re.fullmatch(r"Sent \d+ logs for batching\.", r.message)]
    assert sent == ["Sent 100 logs for batching.", "Sent 100 logs for batching.", "Sent 50 logs for batching."]
    # A pause follows every delivered batch.
    times = [m.time for m in messages]
    assert times[100] - times[99] >= 0.45 and times[200] - times[199] >= 0.45
    agent.wait_for_line(f"Sent Docker log to cloud for program_id {pid}: ", level="DEBUG", count=250)
    per_line = [r.message for r in agent.records("DEBUG") if r.message.startswith(f"Sent Docker log to cloud for program_id {pid}: ")]
    assert per_line == [f"Sent Docker log to cloud for program_id {pid}: {t}" for t, _ in lines]

    # The position: the last line's time less 60 s, in microseconds.
    last_micros = rfc3339_nanos(lines[-1][0]) // 1000 - 60_000_000
    wait_for_position(pid, expected_position_file(pid, last_micros))
    assert oct(os.stat(position_path(pid)).st_mode & 0o777) == "0o640"


def test_restart_resumes_after_the_stored_position(cloud, containers, agent_factory):
    pid = unique_program_id()
    containers.create_program_container(
        pid, 'i=1; while [ $i -le 20 ]; do echo "first $i"; i=$((i+1)); done; exec sleep 3600')
    first = containers.wait_for_logs(pid, 20)
    agent = agent_for(cloud, agent_factory, pid)
    cloud.ms.wait_for_published(topic=channel_of(pid), kind="log", count=20, timeout=30)
    wait_for_position(pid, expected_position_file(pid, rfc3339_nanos(first[-1][0]) // 1000 - 60_000_000))
    agent.stop()

    # Resume from the exact time of line 10: only later lines, each once.
    position = (rfc3339_nanos(first[9][0]) + 999) // 1000  # not before line 10
    with open(position_path(pid), "w") as f:
        f.write(expected_position_file(pid, position))
    containers.emit(pid, [f"second {i}" for i in range(1, 21)])
    everything = containers.wait_for_logs(pid, 40)
    mark = len(cloud.ms.log_messages(channel_of(pid)))

    agent = agent_factory()
    back = agent.wait_for_line(f"Backtracking logs for program_id: {pid} with the position timestamp: "
                               f"{position // 1_000_000}", level="DEBUG", timeout=20)
    cloud.ms.wait_for_published(topic=channel_of(pid), kind="log", count=mark + 30, timeout=30)
    # The wait before resuming, measured from the agent's own record of the
    # line (its time is cut to the second, which only lengthens the gap), not
    # from when this test got round to reading it.
    logged = calendar.timegm(time.strptime(back.time, "%Y-%m-%dT%H:%M:%SZ"))
    assert cloud.ms.log_messages(channel_of(pid))[mark].time - logged >= 5
    time.sleep(2.5)  # nothing more follows
    expected = [text for t, text in everything if rfc3339_nanos(t) > position * 1000]
    assert expected == [f"first {i}\n" for i in range(11, 21)] + [f"second {i}\n" for i in range(1, 21)]
    assert bodies(cloud, pid, mark) == expected
    assert back.level == "DEBUG"


@pytest.mark.parametrize("trouble", ["drop", "mute"])
def test_no_line_is_lost_across_channel_trouble(cloud, containers, agent_factory, trouble):
    pid = unique_program_id()
    containers.create_program_container(pid, TICKER)
    agent = agent_for(cloud, agent_factory, pid)
    wait_for_body(cloud, pid, lambda b: b == "tick 20\n")
    conn = cloud.ms.wait_for_connection("log", topic=channel_of(pid))
    if trouble == "drop":
        cloud.ms.drop(conn)
    else:
        cloud.ms.mute(conn)
    # The channel is replaced (granted again) and tailing restarts.
    cloud.ms.wait_for_connection("log", topic=channel_of(pid),
                                 predicate=lambda c: c.id != conn.id, timeout=40)
    # Every line printed until well after the new channel opened arrives.
    wanted = set(range(1, len(containers.logs(pid)) + 50))
    deadline = time.time() + 60
    while time.time() < deadline and not wanted <= set(tick_numbers(bodies(cloud, pid))):
        time.sleep(0.2)
    missing = sorted(wanted - set(tick_numbers(bodies(cloud, pid))))
    assert not missing, (trouble, missing[:20], len(missing))
    assert agent.running


def test_autonomy_stops_relaying_and_resumes_and_an_engine_restart_is_followed(cloud, containers, agent_factory):
    pid = unique_program_id()
    # The first run waits for a go, prints ten lines and fails; the Engine
    # restarts it once; the second run prints ten lines and stays.
    script = ('if [ -f /tmp/ran ]; then run=2; else run=1; touch /tmp/ran; echo "ready";'
              ' while [ ! -f /tmp/go ]; do usleep 100000; done; fi;'
              ' i=1; while [ $i -le 10 ]; do echo "run $run line $i"; i=$((i+1)); usleep 50000; done;'
              ' if [ $run = 1 ]; then exit 3; fi; exec sleep 3600')
    containers.create_program_container(pid, script, restart={"Name": "on-failure", "MaximumRetryCount": 1})
    containers.wait_for_logs(pid, 1)
    agent = agent_for(cloud, agent_factory, pid)
    wait_for_body(cloud, pid, lambda b: b == "ready\n")
    containers.exec(pid, "touch /tmp/go")
    wait_for_body(cloud, pid, lambda b: b == "run 2 line 10\n", timeout=40)
    relayed = bodies(cloud, pid)
    for run in (1, 2):
        assert [b for b in relayed if b.startswith(f"run {run} ")] == [f"run {run} line {i}\n" for i in range(1, 11)]

    # Autonomous: tailing stops and nothing is published.
    cloud.rest.set_default("authenticate", Answer.error(500))
    agent.wait_for_line("Transitioning from online mode to autonomous mode.", timeout=20)
    agent.wait_for_line("Sent shutdown signal to program logs task.", level="DEBUG", timeout=10)
    agent.wait_for_line("Cancellation signal received for program logs.", level="DEBUG", timeout=10)
    agent.wait_for_line("Program logs task stopped gracefully.", level="DEBUG", timeout=10)
    count = len(cloud.ms.log_messages(channel_of(pid)))
    containers.emit(pid, [f"meanwhile {i}" for i in range(1, 6)])
    time.sleep(3)
    assert len(cloud.ms.log_messages(channel_of(pid))) == count

    # Back online: what was printed meanwhile is relayed.
    cloud.rest.restore_default("authenticate")
    agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=20)
    wait_for_body(cloud, pid, lambda b: b == "meanwhile 5\n", timeout=30)
    later = bodies(cloud, pid, count)
    assert [b for b in later if b.startswith("meanwhile")] == [f"meanwhile {i}\n" for i in range(1, 6)]


@pytest.mark.parametrize("stored", ['{"last_position":{"PID":{"timestamp":"soon"}},"refresh_tailing":false}',
                                    '{"last_position":{"PID":'])
def test_unreadable_position_counts_as_none_and_a_listed_twice_program_is_tailed_once(
        cloud, containers, agent_factory, stored):
    pid = unique_program_id()
    containers.create_program_container(pid, 'for i in 1 2 3 4 5; do echo "line $i"; done; exec sleep 3600')
    containers.wait_for_logs(pid, 5)
    os.makedirs(os.path.dirname(position_path(pid)), exist_ok=True)
    with open(position_path(pid), "w") as f:
        f.write(stored.replace("PID", pid))
    cloud.rest.set_programs([{"id": pid, "name": "Twice"}, {"id": pid, "name": "Twice"}])
    cloud.rest.set_grants([cloud.log_channel_grant(pid)])
    agent = agent_factory()
    cloud.ms.wait_for_published(topic=channel_of(pid), kind="log", count=5, timeout=30)
    time.sleep(2.5)
    assert bodies(cloud, pid) == [f"line {i}\n" for i in range(1, 6)]
    warnings = [r for r in agent.records("WARN") if pid in r.message]
    assert len(warnings) == 1 and "log position" in warnings[0].message, warnings
    assert not agent.find("Backtracking logs")


def stored(pid):
    """The position file as a record, or None while it is missing or unreadable."""
    try:
        return json.loads(read_position(pid))
    except (FileNotFoundError, ValueError):
        return None


def test_no_position_is_stored_while_the_channel_is_to_be_repositioned(cloud, containers, agent_factory):
    """While `refresh_tailing` is set, lines still go out but the stored
    position stays; once the cloud acknowledges again, the flag is cleared and
    the position moves on to a relayed line's time less 60 s."""
    pid = unique_program_id()
    containers.create_program_container(pid, 'for i in 1 2 3 4 5; do echo "line $i"; done; exec sleep 3600')
    containers.wait_for_logs(pid, 5)
    held = json.dumps({"last_position": {}, "refresh_tailing": True}, separators=(",", ":"))
    os.makedirs(os.path.dirname(position_path(pid)), exist_ok=True)
    with open(position_path(pid), "w") as f:
        f.write(held)
    cloud.ms.set_receipts("log", False)  # nothing clears the flag
    agent = agent_for(cloud, agent_factory, pid)
    cloud.ms.wait_for_published(topic=channel_of(pid), kind="log", count=5, timeout=30)
    # The batch has been handed over (the lines are logged after the send);
    # a position would be written within the store's period of a second.
    agent.wait_for_line(f"Sent Docker log to cloud for program_id {pid}: ", level="DEBUG", count=5)
    time.sleep(2)
    assert read_position(pid) == held

    # The cloud acknowledges again: the flag is cleared and, as further lines
    # are delivered, a position is stored. Which line it names depends on
    # how the agent's sends and the receipts interleave, so only what holds
    # for every order is checked: it is the time of a relayed line less 60 s.
    cloud.ms.set_receipts("log", True)
    emitted = 5
    deadline = time.time() + 60
    while time.time() < deadline:
        record = stored(pid)
        if record is not None and not record["refresh_tailing"] and record["last_position"]:
            break
        emitted += 1
        containers.emit(pid, [f"line {emitted}"])
        time.sleep(0.5)
    lines = containers.wait_for_logs(pid, emitted)
    record = stored(pid)
    assert record is not None and record["refresh_tailing"] is False, record
    assert set(record["last_position"]) == {pid}, record
    position = int(record["last_position"][pid]["timestamp"])
    assert position in {rfc3339_nanos(t) // 1000 - 60_000_000 for t, _ in lines}, (position, lines)
    wait_for_body(cloud, pid, lambda b: b == f"line {emitted}\n")
    assert bodies(cloud, pid) == [f"line {i}\n" for i in range(1, emitted + 1)]
