#!/usr/bin/python3
"""The idle agent, online against the simulated cloud with no programs, for
--seconds, to find where its memory and allocation calls go.

Every --every seconds the private memory of each mapping (smaps) is written to
OUT/smaps.tsv, so growth shows by mapping (heap, thread arenas, stacks,
libraries). With --heaptrack the agent runs under heaptrack and is killed at
the end (SIGKILL), so heaptrack's "leaked" figures are what the agent held at
that moment; two runs of different lengths compared with
`heaptrack_print -d short.gz long.gz` name the call sites whose memory and
allocation calls grow with time (startup cancels out).

  bench/idle_heap.py --build-dir build/test --seconds 780 --out /tmp/long [--heaptrack]

The agent's endpoints are built in, so two runs at once each need their own
network namespace: `unshare --net sh -c 'ip link set lo up; bench/idle_heap.py ...'`.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
ONLINE = "Transitioning from autonomous mode to online mode."


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def mappings(pid):
    """{mapping name: private KiB}, anonymous mappings named by their start address's region kind."""
    out = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split()
                name = parts[5] if len(parts) > 5 else f"[anon {parts[1]}]"
                if name == "[anon rw-p]" or name.startswith("[anon"):
                    name = f"[anon {parts[0].split('-')[0][:6]}... {parts[1]}]"
            elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                out[name] = out.get(name, 0) + int(line.split()[1])
    return out


def agent_pid(root, binary):
    """The agent under the wrapper: the process in root's tree running `binary`."""
    todo = [root]
    while todo:
        p = todo.pop()
        try:
            if os.path.realpath(f"/proc/{p}/exe") == binary:
                return p
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(TOP, "build", "test"))
    ap.add_argument("--seconds", type=float, default=780)
    ap.add_argument("--every", type=float, default=60)
    ap.add_argument("--out", required=True)
    ap.add_argument("--heaptrack", action="store_true")
    args = ap.parse_args()
    binary = os.path.realpath(os.path.join(args.build_dir, "agent"))
    os.environ["VQ_API_BASE_URL"] = cache_value(args.build_dir, "VQ_API_BASE_URL")
    sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
    from agent import AgentProcess, agent_env, write_config  # noqa: E402
    from cloud import Cloud  # noqa: E402
    from cloud.ca import TestCA  # noqa: E402

    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vq-idle-") as d:
        cloud = Cloud(os.path.join(d, "cloud"), ca=TestCA(d))
        os.makedirs(cloud.directory, exist_ok=True)
        cloud.start()
        workdir = os.path.join(d, "agent")
        os.makedirs(workdir)
        write_config(os.path.join(workdir, "config", "default.yml"),
                     {"agent_id": cloud.agent_id, "agent_secret": cloud.agent_secret, "http_port": free_port()})
        env = agent_env(cloud.ca_file, "info")
        if args.heaptrack:
            proc = AgentProcess(shutil.which("heaptrack"), workdir, env,
                                ("-o", os.path.join(args.out, "heaptrack"), binary, "start"))
        else:
            proc = AgentProcess(binary, workdir, env)
        proc.start()
        try:
            proc.wait_for_line(ONLINE, timeout=120)
            pid = agent_pid(proc.proc.pid, binary)
            t0 = time.monotonic()
            with open(os.path.join(args.out, "smaps.tsv"), "w") as tsv:
                i = 0
                while True:
                    m = mappings(pid)
                    for k, v in sorted(m.items()):
                        tsv.write(f"{time.monotonic() - t0:.0f}\t{k}\t{v}\n")
                    tsv.write(f"{time.monotonic() - t0:.0f}\tTOTAL\t{sum(m.values())}\n")
                    tsv.flush()
                    i += 1
                    if time.monotonic() - t0 >= args.seconds:
                        break
                    time.sleep(max(0.0, t0 + i * args.every - time.monotonic()))
            if args.heaptrack:
                os.kill(pid, signal.SIGKILL)  # what it holds now counts as leaked
                proc.proc.wait(300)
        finally:
            proc.stop()
            cloud.close()


if __name__ == "__main__":
    main()
