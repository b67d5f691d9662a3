#!/usr/bin/python3
"""Header-logo upload and serving against a baseline measured in the same run.

    bench/web_upload_bench.py build/test/agent [rounds]

Starts the agent (no cloud needed) in a scratch directory, uploads a 10 MiB
PNG and reads it back `rounds` times, and compares with a baseline: the same
bytes sent over loopback to a plain Python socket that writes them to a file
and fsyncs it (what an upload must at least do). Prints times as ratios to
the baseline and the agent's peak resident memory before and after, which
shows the upload streams instead of holding the body, and its resident
memory once the reads are done, which shows the served copies were given back. Never asserts."""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webutil import png, request, wait_listening  # noqa: E402

LIMIT = 10_485_760


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def hwm_kib(pid):
    return status_kib(pid, "VmHWM")


def baseline_upload(body, directory):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    port = srv.getsockname()[1]

    def sink():
        conn, _ = srv.accept()
        with conn, open(os.path.join(directory, "baseline.bin"), "wb") as f:
            got = 0
            while got < len(body):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                f.write(chunk)
                got += len(chunk)
            f.flush()
            os.fsync(f.fileno())
            conn.sendall(b"ok")

    t = threading.Thread(target=sink)
    t.start()
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(body)
        c.recv(2)
    elapsed = time.perf_counter() - start
    t.join()
    srv.close()
    return elapsed


def main():
    agent = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    body = png(64, 64, pad_to=LIMIT)
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "config"))
        port = free_port()
        with open(os.path.join(d, "config", "default.yml"), "w") as f:
            f.write(f'agent_id: "bench"\nagent_secret: "bench"\nhttp_port: {port}\n')
        env = dict(os.environ, VELQUOR_ASSETS_DIR=os.path.join(d, "assets"), LOG_FILTER_LEVEL="error")
        proc = subprocess.Popen([agent, "start"], cwd=d, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wait_listening(port)
            before = hwm_kib(proc.pid)
            ups, gets, bases = [], [], []
            for _ in range(rounds):
                bases.append(baseline_upload(body, d))
                t = time.perf_counter()
                r = request(port, "POST", "/device-assets/header-logo", body, timeout=60)
                ups.append(time.perf_counter() - t)
                assert r.status == 200, r.text()
            uploaded = hwm_kib(proc.pid)
            for _ in range(rounds):
                t = time.perf_counter()
                g = request(port, "GET", "/device-assets/header-logo", timeout=60)
                gets.append(time.perf_counter() - t)
                assert len(g.body) == LIMIT
            after = hwm_kib(proc.pid)
            time.sleep(0.5)
            resident = status_kib(proc.pid, "VmRSS")
        finally:
            proc.terminate()
            proc.wait(10)
    base = statistics.median(bases)
    print(f"10 MiB upload, median of {rounds}: baseline {base * 1000:.1f} ms; "
          f"agent upload {statistics.median(ups) * 1000:.1f} ms ({statistics.median(ups) / base:.2f}x); "
          f"agent GET {statistics.median(gets) * 1000:.1f} ms ({statistics.median(gets) / base:.2f}x)")
    print(f"agent peak resident memory: {before} KiB at start, {uploaded} KiB after the uploads "
          f"(+{uploaded - before}; they stream), {after} KiB after the reads (+{after - uploaded}; "
          f"serving holds the whole file)")
    print(f"agent resident memory once the reads are done: {resident} KiB (+{resident - before} over the start; "
          f"blocks of 1 MiB and more are mapped and go back to the system when freed)")


if __name__ == "__main__":
    main()
