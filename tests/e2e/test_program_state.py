"""Program state report: the device's programs joined with the containers on
the real Docker Engine, posted to the cloud every 5 s while online and on
"request:program-overview"."""
import json
import time

from cloud import Answer
from program_containers import unique_program_id

SLEEPER = "exec sleep 3600"


def errors(agent) -> list:
    """Error lines, less the WireGuard fetch that the simulated cloud's default
    answer (no configuration for this agent) makes at every return to online."""
    return [r for r in agent.records("ERROR") if "get latest Wireguard config" not in r.message]


def compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode()


def test_report_of_running_exited_and_missing_programs(cloud, containers, agent_factory):
    running, exited, missing, stray = (unique_program_id("vqrstate") for _ in range(4))
    containers.create_program_container(running, SLEEPER)
    containers.create_program_container(exited, "exit 0")
    containers.create_program_container(stray, SLEEPER)
    containers.wait_state(exited, lambda s: s["Status"] == "exited")
    cloud.rest.set_programs([{"id": running, "name": "Runner"}, {"id": exited, "name": "Done \"quoted\""},
                             {"id": missing, "name": "Nowhere"}])
    agent = agent_factory()
    report = cloud.rest.wait_for("program_state", timeout=20)
    expected = {"programs": [
        {"id": running, "name": "Runner", "state": "running", "createdAt": containers.summary(running)["Created"]},
        {"id": exited, "name": "Done \"quoted\"", "state": "exited", "createdAt": containers.summary(exited)["Created"]},
        {"id": missing, "name": "Nowhere", "state": "not-deployed", "createdAt": None},
    ]}
    assert report.body == compact(expected)
    assert report.header("Content-Type") == "application/json"
    assert report.header("Accept") == "application/json"
    assert "Agent-Id" in report.header_names() and "Agent-Secret" in report.header_names()
    # Every 5 s while online.
    second = cloud.rest.wait_for("program_state", count=2, timeout=10)
    assert 4 <= second.time - report.time <= 7
    assert not errors(agent)


def test_rejected_report_is_logged_with_its_code_and_body(cloud, containers, agent_factory):
    pid = unique_program_id("vqrstate")
    containers.create_program_container(pid, SLEEPER)
    cloud.rest.set_programs([{"id": pid, "name": "One"}])
    cloud.rest.push("program_state", Answer.text("state store unavailable", 500))
    agent = agent_factory()
    rec = agent.wait_for_line("VQR-E10011", level="ERROR", timeout=20)
    assert rec.message == ("VQR-E10011 - Cannot notify the server of the local system state.. "
                           "state store unavailable")


def test_no_programs_no_report(cloud, agent_factory):
    cloud.rest.set_programs([])
    agent = agent_factory()
    agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=20)
    cloud.rest.wait_for("programs", count=2, timeout=15)
    time.sleep(1)
    assert cloud.rest.requests("program_state") == []
    assert not errors(agent)


def test_failed_program_list_is_logged_and_nothing_is_sent(cloud, agent_factory):
    cloud.rest.set_default("programs", Answer.error(500))
    agent = agent_factory()
    agent.wait_for_line("Could not get remote state, so didn't check local program state.", level="ERROR",
                        timeout=20)
    agent.wait_for_line("Could not get remote state, so didn't start program logging.", level="ERROR",
                        timeout=20)
    assert cloud.rest.requests("program_state") == []


def test_overview_command_reports_before_its_acknowledgement(cloud, containers, agent_factory):
    pid = unique_program_id("vqrstate")
    containers.create_program_container(pid, SLEEPER)
    cloud.rest.set_programs([{"id": pid, "name": "One"}])
    agent = agent_factory()
    conn = cloud.ms.wait_for_connection("consumer", topic=f"commands-{cloud.agent_id}", timeout=20)
    agent.wait_for_line("Websocket connection created successfully", timeout=20)
    # Every report from now on takes 2 s to be answered.
    cloud.rest.set_default("program_state", Answer.empty(200).after(2))
    delivered = time.time()
    mid = cloud.ms.deliver(conn, {"type": "request:program-overview", "data": {}})
    _, ack = cloud.ms.wait_for_ack(mid, timeout=20)
    during = [r for r in cloud.rest.requests("program_state") if delivered <= r.time <= ack.time]
    assert during, "no report between the command and its acknowledgement"
    assert ack.time - delivered >= 1.9
    assert json.loads(during[0].body)["programs"][0]["id"] == pid


def test_unreadable_container_list_sends_nothing(cloud, agent_factory, tmp_path):
    """Not a report that calls every program not deployed."""
    import socketserver
    import threading

    class Broken(socketserver.StreamRequestHandler):
        def handle(self):
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            body = b'{"message":"containers broken"}'
            self.wfile.write(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))

    path = str(tmp_path / "broken.sock")
    server = socketserver.ThreadingUnixStreamServer(path, Broken)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        cloud.rest.set_programs([{"id": unique_program_id("vqrstate"), "name": "One"}])
        agent = agent_factory(docker_host=f"unix://{path}")
        agent.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=20)
        cloud.rest.wait_for("programs", count=2, timeout=15)
        time.sleep(1)
        assert cloud.rest.requests("program_state") == []
        agent.wait_for_line("containers broken", level="ERROR")
    finally:
        server.shutdown()
        server.server_close()
