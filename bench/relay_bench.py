"""Relay tunnel benchmark: the agent against the simulated cloud and an HTTP
service on 127.0.0.1.

Prints, from one run:
- 1 KiB GET latency (p50, p99): direct to the service; through the simulator
  alone (a stand-in client acks each request and publishes a ready answer:
  the simulator's own cost); relayed by the agent. The goal is
  relayed <= 1.3 x direct + the simulator's cost.
- throughput of 1, 8 and 16 MB bodies at concurrency 1 and 16 (MB/s of body)
  and the agent's peak resident memory.

Run: VQ_AGENT_BIN=build/test/agent VQ_API_BASE_URL=https://127.0.0.1:47443 \\
     /usr/bin/python3 bench/relay_bench.py [--requests N] [--repeats R] [--no-throughput] [--json FILE]
Each latency path is measured --repeats times (blocks of --requests); the
agent's own share of a repeat is relayed - simulator alone at the same
percentile. --json writes the figures of every repeat for bench/run_bench.py.
Asserts nothing; figures only.
"""
import argparse
import asyncio
import base64
import http.client
import json
import os
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from agent import AgentProcess, agent_env, write_config  # noqa: E402
from cloud import Cloud  # noqa: E402
from cloud.server import DEFAULT_AGENT_ID, DEFAULT_AGENT_SECRET  # noqa: E402
from relay_services import Service  # noqa: E402

TOPIC = "lumivex-upstream"


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def ms(v):
    return f"{v * 1000:7.2f} ms"


class Relay:
    """Sends relayed requests through the simulator and waits for their answers."""

    def __init__(self, cloud, conn):
        self.cloud, self.conn, self.n = cloud, conn, 0

    def send(self, url, path):
        self.n += 1
        rid = f"bench-{self.n}"
        self.cloud.ms.deliver(self.conn, {"type": "request", "request_id": rid, "guid": "g",
                                          "forward_url": url, "method": "GET", "path": path,
                                          "headers": {}, "body": None})
        return rid

    def wait(self, rid, timeout=120):
        return self.cloud.ms.wait_for_published(topic=TOPIC, predicate=lambda p: p.context == rid,
                                                timeout=timeout)

    def round_trip(self, url, path):
        t0 = time.perf_counter()
        self.wait(self.send(url, path))
        return time.perf_counter() - t0


def direct_latency(service, n):
    c = http.client.HTTPConnection("127.0.0.1", service.port)
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.request("GET", "/big?n=1024")
        r = c.getresponse()
        r.read()
        out.append(time.perf_counter() - t0)
    c.close()
    return out


def direct_latency_new_connections(service, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", service.port)
        c.request("GET", "/big?n=1024")
        c.getresponse().read()
        c.close()
        out.append(time.perf_counter() - t0)
    return out


def stand_in_client(cloud, ready, stop):
    """Plays the agent's part with no HTTP behind it: ack, then publish a
    ready 1 KiB answer."""
    import aiohttp

    async def run():
        ctx = ssl.create_default_context(cafile=cloud.ca_file)
        body = base64.b64encode(b"z" * 1024).decode()
        async with aiohttp.ClientSession() as s:
            cons = await s.ws_connect(f"{cloud.consumer_gateway}/lumivex-requests-{DEFAULT_AGENT_ID}/"
                                      f"agent-{DEFAULT_AGENT_ID}?token=x&subscriptionType=Failover",
                                      ssl=ctx, max_msg_size=0)
            prod = await s.ws_connect(f"{cloud.producer_gateway}/{TOPIC}?token=x", ssl=ctx, max_msg_size=0)
            ready.set()

            async def drain():
                async for _ in prod:
                    pass
            drainer = asyncio.ensure_future(drain())
            while not stop.is_set():
                try:
                    msg = await asyncio.wait_for(cons.receive(), 0.2)
                except asyncio.TimeoutError:
                    continue
                if msg.type != aiohttp.WSMsgType.TEXT:
                    break
                env = json.loads(msg.data)
                req = json.loads(base64.b64decode(env["payload"]))
                await cons.send_str(json.dumps({"messageId": env["messageId"]}, separators=(",", ":")))
                resp = {"type": "response", "request_id": req["request_id"], "status": 200,
                        "headers": {"content-length": "1024"}, "header_pairs": [["content-length", "1024"]],
                        "body": body}
                payload = base64.b64encode(json.dumps(resp, separators=(",", ":")).encode()).decode()
                await prod.send_str(json.dumps({"payload": payload, "context": req["request_id"]},
                                               separators=(",", ":")))
            drainer.cancel()
            await cons.close()
            await prod.close()

    asyncio.run(run())


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak(pid):
    """Start a new peak resident measurement (Linux: 5 into clear_refs)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=300, help="latency samples per path and repeat")
    ap.add_argument("--repeats", type=int, default=3, help="latency blocks per path (default 3)")
    ap.add_argument("--no-throughput", dest="throughput", action="store_false", help="latency only")
    ap.add_argument("--json", help="write the latency figures of every repeat to this file")
    args = ap.parse_args()
    binary = os.environ.get("VQ_AGENT_BIN")
    if not binary:
        sys.exit("VQ_AGENT_BIN is not set")
    binary = os.path.abspath(binary)  # the agent runs in its own directory
    work = tempfile.mkdtemp(prefix="relay-bench-")
    cloud = Cloud(os.path.join(work, "cloud"))
    os.makedirs(cloud.directory, exist_ok=True)
    cloud.start()
    service = Service()
    agent = None
    try:
        n, reps = args.requests, max(1, args.repeats)
        direct = [direct_latency(service, n) for _ in range(reps)]
        direct_new = direct_latency_new_connections(service, n)

        # The simulator's own cost, with a stand-in client in the agent's place.
        cloud.ms.check_tokens = False
        ready, stop = threading.Event(), threading.Event()
        t = threading.Thread(target=stand_in_client, args=(cloud, ready, stop), daemon=True)
        t.start()
        ready.wait(10)
        conn = cloud.ms.wait_for_connection("consumer", topic=f"lumivex-requests-{DEFAULT_AGENT_ID}")
        relay = Relay(cloud, conn)
        for _ in range(20):  # warm up, as for the agent
            relay.round_trip(service.url, "/big?n=1024")
        sim = []
        for _ in range(reps):
            sim.append([relay.round_trip(service.url, "/big?n=1024") for _ in range(n)])
            cloud.ms.forget_published()
        stop.set()
        t.join(5)
        cloud.reset()

        # The agent.
        wd = os.path.join(work, "agent")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        write_config(os.path.join(wd, "config", "default.yml"),
                     {"agent_id": DEFAULT_AGENT_ID, "agent_secret": DEFAULT_AGENT_SECRET, "http_port": port})
        agent = AgentProcess(binary, wd, agent_env(cloud.ca_file, "info", None, None), ("start",))
        agent.start()
        agent.wait_for_line("Lumivex tunnel connected", timeout=60)
        conn = cloud.ms.wait_for_connection("consumer", topic=f"lumivex-requests-{DEFAULT_AGENT_ID}")
        relay = Relay(cloud, conn)
        for _ in range(20):  # warm up the service connection and the sockets
            relay.round_trip(service.url, "/big?n=1024")
        relayed = []
        for _ in range(reps):
            relayed.append([relay.round_trip(service.url, "/big?n=1024") for _ in range(n)])
            cloud.ms.forget_published()

        print(f"relay latency, 1 KiB GET, {reps} repeats of {n} requests each path")
        for r in range(reps):
            print(f" repeat {r + 1}")
            print(f"  direct          p50 {ms(pct(direct[r], 50))}  p99 {ms(pct(direct[r], 99))}  (one kept-alive connection)")
            print(f"  simulator only  p50 {ms(pct(sim[r], 50))}  p99 {ms(pct(sim[r], 99))}")
            print(f"  relayed         p50 {ms(pct(relayed[r], 50))}  p99 {ms(pct(relayed[r], 99))}")
            for p in (50, 99):
                goal = 1.3 * pct(direct[r], p) + pct(sim[r], p)
                print(f"  p{p}: agent's own share (relayed - simulator) {ms(pct(relayed[r], p) - pct(sim[r], p))};"
                      f" relayed / (1.3 x direct + simulator) = {pct(relayed[r], p) / goal:.2f}")
        print(f"  direct, new     p50 {ms(pct(direct_new, 50))}  p99 {ms(pct(direct_new, 99))}  (a connection per request, for comparison: the agent's forwards reuse theirs)")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"repeats": [{p: {"direct": pct(direct[r], p), "sim": pct(sim[r], p),
                                            "relayed": pct(relayed[r], p)} for p in (50, 99)}
                                       for r in range(reps)],
                           "load": os.getloadavg()[0]}, f)
        if not args.throughput:
            return

        print(f"load average before the throughput runs: {os.getloadavg()[0]:.1f} ({os.cpu_count()} CPUs)")
        print("relay throughput (MB/s of body, 1 MB = 10^6 bytes); peak resident memory of the agent per run")
        for size_mb in (1, 8, 16):
            size = size_mb * 1_000_000
            for conc in (1, 16):
                base_rss = rss_mib(agent.pid)
                per_run = reset_peak(agent.pid)
                total = max(4, conc * 2) if size_mb < 16 else max(3, conc)
                t0 = time.perf_counter()
                pending = []
                done = 0
                while done < total:
                    while len(pending) < conc and done + len(pending) < total:
                        pending.append(relay.send(service.url, f"/big?n={size}"))
                    p = relay.wait(pending.pop(0), timeout=300)
                    assert json.loads(base64.b64decode(p.json()["payload"]))["status"] == 200
                    done += 1
                elapsed = time.perf_counter() - t0
                cloud.ms.forget_published()
                peak = peak_rss_mib(agent.pid)
                held = f", peak {peak:.0f} MiB" if per_run else ""
                if per_run:
                    held += (f" (+{peak - base_rss:.0f} MiB over the {base_rss:.0f} MiB before the run,"
                             f" {(peak - base_rss) * 1048576 / (conc * size):.2f} x the bodies in flight)")
                print(f"  {size_mb:2d} MB x {total:2d} at concurrency {conc:2d}: "
                      f"{total * size / 1e6 / elapsed:8.1f} MB/s  ({elapsed:.2f} s){held}")
        print(f"agent peak resident memory: {peak_rss_mib(agent.pid):.0f} MiB")
    finally:
        if agent is not None:
            agent.stop()
        service.close()
        cloud.close()


if __name__ == "__main__":
    main()
