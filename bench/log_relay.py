#!/usr/bin/python3
"""Container log relay benchmark.

A container prints N short lines; the agent relays them to the simulated
cloud's log channel. Printed, in the same run: the Engine's own log stream
read with curl on its socket (the baseline), the agent's relay rate, the
agent's CPU time per relayed line, and the agent's resident memory while it
relays. Nothing is asserted.

The baseline is a second container printing the same lines, not a program of
the agent, read once it has exited with
`curl --unix-socket /var/run/docker.sock .../logs?follow=true...`: the follow
stream ends when the container has, so curl's CPU covers exactly the lines.
--json FILE writes the figures for bench/run_bench.py.

    cmake --build build/dev --target agent
    VQ_AGENT_BIN=build/dev/agent VQ_API_BASE_URL=https://127.0.0.1:47508 \\
        /usr/bin/python3 bench/log_relay.py [--lines 200000] [--json FILE]

The relay pauses 500 ms after every batch of at most 100 lines, so it moves
at most about 200 lines a second and 200,000 lines take about 17 minutes;
--lines makes a shorter run.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from agent import AgentProcess, agent_env, write_config  # noqa: E402
from cloud import Cloud  # noqa: E402
from cloud.ca import TestCA  # noqa: E402
from program_containers import TEST_IMAGE, Engine, SOCKET, unique_program_id  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def baseline(container_id: str, lines: int):
    """The Engine's own log stream, followed by curl on the socket until the
    (exited) container's last line."""
    url = (f"http://docker/containers/{container_id}/logs"
           "?stdout=true&stderr=true&timestamps=true&follow=true")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(["curl", "-sS", "--unix-socket", SOCKET, url, "-o", "/dev/null", "-w", "%{size_download}"],
                         check=True, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, int(out.stdout)


def main():
    # Ended by a signal, still clean up (container, agent, position file).
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=200_000)
    ap.add_argument("--timeout", type=float, default=3600)
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()
    binary = os.environ.get("VQ_AGENT_BIN")
    binary = binary and os.path.abspath(binary)
    if not binary:
        sys.exit("VQ_AGENT_BIN names the agent binary")
    n = args.lines

    work = tempfile.mkdtemp(prefix="vq-bench-")
    engine = Engine()
    os.makedirs(os.path.join(work, "cloud"))
    os.makedirs(os.path.join(work, "ca"))
    cloud = Cloud(os.path.join(work, "cloud"), ca=TestCA(os.path.join(work, "ca")))
    cloud.reset()
    agent = None
    try:
        pid = unique_program_id("vqrbench")
        script = f'seq 1 {n} | sed "s/^/line /"'
        cid = engine.create_program_container(pid, f'{script}; exec sleep 36000')
        # The baseline's container: the same lines, then it exits; no program of the agent.
        base_name = unique_program_id("vqrbase")
        engine.created.append(base_name)
        base_id = engine.json("POST", "/containers/create", query={"name": base_name},
                              body={"Image": TEST_IMAGE, "Cmd": ["sh", "-c", script]})["Id"]
        engine.start(base_name)
        engine.wait_state(pid, lambda s: s["Running"])
        engine.wait_state(base_name, lambda s: s["Status"] == "exited", timeout=120)
        # Wait until the container has printed everything.
        deadline = time.time() + 120
        while len(engine.logs(pid)) < n:
            if time.time() > deadline:
                sys.exit("the container did not print its lines")
            time.sleep(0.5)

        wall, cpu, size = baseline(base_id, n)
        print(f"lines                         {n}")
        print(f"Engine log stream (curl)      {n / wall:12.0f} lines/s   "
              f"{cpu * 1e6 / n:8.2f} CPU us/line   {size} bytes")
        del cid

        channel = f"program-log-channel-{pid}"
        cloud.rest.set_programs([{"id": pid, "name": "Bench"}])
        cloud.rest.set_grants([cloud.log_channel_grant(pid)])
        agent_dir = os.path.join(work, "agent")
        write_config(os.path.join(agent_dir, "config", "default.yml"),
                     {"agent_id": cloud.agent_id, "agent_secret": cloud.agent_secret, "http_port": free_port()})
        agent = AgentProcess(binary, agent_dir, agent_env(cloud.ca.ca_file, "info")).start()

        rss = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    rss.append(rss_kib(agent.pid))
                except OSError:
                    return
                time.sleep(0.2)

        threading.Thread(target=sample, daemon=True).start()
        first = cloud.ms.wait_for_published(topic=channel, kind="log", timeout=60)
        cpu0 = cpu_seconds(agent.pid)
        w0 = time.time()
        t0 = first.time
        # Polled: a wait for the n-th message would rescan every message at each arrival.
        deadline = time.time() + args.timeout
        while len(cloud.ms.log_messages(channel)) < n:
            if time.time() > deadline or not agent.running:
                sys.exit(f"only {len(cloud.ms.log_messages(channel))} of {n} lines were relayed")
            time.sleep(0.5)
        last = cloud.ms.log_messages(channel)[n - 1]
        stop.set()
        # The agent's own background work (online check, channel keep-alive
        # and inbound polling, supervisor, state report) while nothing is relayed.
        # The cloud's receipts for the last batches may still be being taken
        # just after the last line arrived: their cost belongs to the relay, so
        # the idle rate is measured once the agent has settled (two 5 s samples
        # in a row within 0.5 % of a core).
        last_rate = None
        settle_deadline = time.time() + 120
        while time.time() < settle_deadline:
            c0 = cpu_seconds(agent.pid)
            time.sleep(5)
            r = (cpu_seconds(agent.pid) - c0) / 5
            if last_rate is not None and abs(r - last_rate) < 0.005:
                break
            last_rate = r
        cpu1 = cpu_seconds(agent.pid)
        w1 = time.time()
        idle0 = cpu1
        time.sleep(10)
        idle_rate = (cpu_seconds(agent.pid) - idle0) / 10
        relayed = len(cloud.ms.log_messages(channel))
        rate = (n - 1) / max(1e-9, last.time - t0)
        print(f"agent relay                   {rate:12.0f} lines/s   "
              f"{(cpu1 - cpu0) * 1e6 / (n - 1):8.2f} CPU us/line   ({relayed} messages)")
        net = max(0.0, (cpu1 - cpu0) - idle_rate * (w1 - w0))
        print(f"agent idle                    {idle_rate * 100:12.2f} % of a core;  relay without it "
              f"{net * 1e6 / (n - 1):8.2f} CPU us/line")
        print(f"ratio relay / Engine stream   {rate / (n / wall):12.4f} (rate)   "
              f"{((cpu1 - cpu0) / (n - 1)) / max(1e-12, cpu / n):8.1f}x (CPU per line)")
        if rss:
            print(f"agent RSS while relaying      max {max(rss)} KiB, last {rss[-1]} KiB")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"lines": n, "curl_us_per_line": cpu * 1e6 / n, "curl_lines_per_s": n / wall,
                           "agent_us_per_line": (cpu1 - cpu0) * 1e6 / (n - 1),
                           "agent_net_us_per_line": net * 1e6 / (n - 1), "agent_lines_per_s": rate,
                           "idle_percent": idle_rate * 100, "rss_max_kib": max(rss) if rss else None}, f)
    finally:
        if agent is not None:
            agent.stop()
        engine.cleanup()
        cloud.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
