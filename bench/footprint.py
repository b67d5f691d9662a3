#!/usr/bin/python3
"""Footprint of the agent: online against the simulated cloud, with no programs
or with N deployed programs.

With --programs N the simulated cloud first deploys N programs through the
agent ("deploy:advise" on the command link, a bundle it serves and an image in
a local registry on 127.0.0.1, as the end-to-end deployment tests do); each is
a container of the test image printing a line every second, so the figures
show the agent relaying the logs of N programs on N log channels. Sampling
starts once every container runs and its lines arrive on its channel. The
containers, their program directories, log positions and image are removed at
the end, also on Ctrl-C or failure.

Prints, every sample period, the resident, private and anonymous memory, the heap in use,
allocation calls per second, threads, voluntary context switches (wake-ups)
per second and CPU (the agent's and its reaped child processes'), then a
summary with each figure's min/median over the sample windows and the slope
of the private memory and heap (least squares, KiB a minute); also the wall
time of `agent version` against /bin/true in the same loop and the size of the
stripped armhf agent. Nothing is asserted.

With programs, the same agent is first measured online before any program is
deployed (the baseline, --baseline seconds in windows), and each window's
per-program share is (figure with N programs - baseline median) / N for CPU
and wake-ups. Several counts (--programs 5,20) are stages of the same run:
the programs of the next stage are added to those running. After each stage's
samples, fsync and fdatasync calls of the whole agent are counted for
--fsync-window seconds in three windows with strace (apart from the samples,
since tracing slows the agent); the log positions are the agent's only
regular fsync.

  bench/footprint.py [--build-dir build/test] [--duration 600] [--samples 10]
                     [--programs N[,M]] [--baseline 60] [--fsync-window 30]
                     [--agent PATH] [--armhf-agent PATH] [--json FILE]

Per-program figures at 5 and 20 programs (the deployments alone take some minutes):
  bench/footprint.py --programs 5,20 --duration 180 --samples 6
"""

from __future__ import annotations

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
ONLINE = "Transitioning from autonomous mode to online mode."


def cache_value(build_dir: str, name: str):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_probe(out_dir: str):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    so = os.path.join(out_dir, "alloc_probe.so")
    r = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", so, os.path.join(HERE, "alloc_probe.c"), "-lpthread"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("allocation probe not built:", r.stderr.strip(), file=sys.stderr)
        return None
    return so


def kib(status: str, field: str) -> int:
    m = re.search(rf"^{field}:\s+(\d+) kB", status, re.M)
    return int(m.group(1)) if m else 0


def sample(pid: int) -> dict:
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    with open(f"/proc/{pid}/smaps_rollup") as f:
        rollup = f.read()
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(x) for x in fields[11:15])  # utime + stime + cutime + cstime: children (uname, ip) count
    switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass
    return {
        "t": time.monotonic(),
        "rss": kib(status, "VmRSS"),
        "private": kib(rollup, "Private_Clean") + kib(rollup, "Private_Dirty"),
        "anon": kib(rollup, "Anonymous"),
        "threads": int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1)),
        "cpu": ticks / os.sysconf("SC_CLK_TCK"),
        "switches": switches,
    }


def fsyncs_per_second(pid: int, window: float):
    """fsync and fdatasync calls of every thread of the process in `window`
    seconds, counted by strace; None when strace is missing or fails."""
    strace = shutil.which("strace")
    if not strace or window <= 0:
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        proc = subprocess.Popen([strace, "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", out.name, "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(window)
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            return None
        calls = 0
        for line in out.read().splitlines():
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if fields and fields[-1] in ("fsync", "fdatasync") and len(fields) >= 5:
                calls += int(fields[3])
        return calls / window


def measure_idle(pid: int, seconds: float) -> dict:
    """CPU share and wake-ups a second of the process over `seconds`."""
    a = sample(pid)
    time.sleep(seconds)
    b = sample(pid)
    dt = b["t"] - a["t"]
    return {"cpu_percent": (b["cpu"] - a["cpu"]) / dt * 100, "wakeups_per_s": (b["switches"] - a["switches"]) / dt}


def last_probe(path: str):
    try:
        with open(path) as f:
            lines = f.read().strip().splitlines()
    except OSError:
        return None
    if not lines:
        return None
    t, allocs, frees, in_use, mmapped, arena = lines[-1].split()
    return {"t": float(t), "allocs": int(allocs), "frees": int(frees), "heap": (int(in_use) + int(mmapped)) // 1024,
            "arena": int(arena) // 1024}


def armhf_size(agent: str):
    strip = shutil.which("arm-linux-gnueabihf-strip")
    if not strip or not os.path.exists(agent):
        return None
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "agent")
        subprocess.run([strip, "-o", out, agent], check=True)
        return os.path.getsize(out)


PROGRAMS_DIR = "/opt/velquor/programs"
# Settling time once every program's lines arrive: each new channel restarts the
# tailing of every program, and a restarted pass waits 6 s before it reads on from
# the program's stored position, then catches up.
SETTLE = 15
RUN_SH = ("trap 'exit 0' TERM\n"
          "i=0\n"
          "while true; do i=$((i + 1)); echo \"footprint line $i\"; sleep 1; done\n")


class DeployedPrograms:
    """`count` programs deployed through the agent as the cloud deploys them: a
    grant of the program's log channel, then "deploy:advise" on the command link
    with a bundle the simulator serves and an image in a local registry. Each
    program prints a line every second. remove() takes away everything made."""

    def __init__(self, cloud, agent, scratch: str):
        self.cloud, self.agent, self.scratch = cloud, agent, scratch
        self.tag = secrets.token_hex(4)
        self.ids = []
        self.programs, self.grants = [], []
        self.repo = f"vqbench/app-{self.tag}"
        self.registry = None
        self.pulled = None  # the reference the agent pulls into the Engine
        self.conn = None

    def channels(self) -> list:
        return [f"program-log-channel-{pid}" for pid in self.ids]

    def _image(self):
        """The test image, run from the bundle's directory by its run.sh, pushed
        to a local registry with credentials; nothing of it stays local."""
        import registry
        os.makedirs(os.path.join(self.scratch, "registry"))
        self.registry = registry.LocalRegistry(os.path.join(self.scratch, "registry"), "reg-user", "reg-password")
        scratch = f"{self.repo.replace('/', '-')}-commit"
        local = f"{self.repo}-local"
        status, body = registry.engine("POST", "/containers/create", {"name": scratch},
                                       json.dumps({"Image": "vqr-test/busybox:latest", "WorkingDir": "/usr/src/app",
                                                   "Cmd": ["sh", "./run.sh"]}).encode(),
                                       {"Content-Type": "application/json"})
        if status != 201:
            raise RuntimeError(f"cannot create the image's container: {body[:300]!r}")
        try:
            status, body = registry.engine("POST", "/commit", {"container": scratch, "repo": local, "tag": "1"})
            if status != 201:
                raise RuntimeError(f"cannot commit the program image: {body[:300]!r}")
            self.pulled = self.registry.push(f"{local}:1", self.repo, "1")
        finally:
            registry.engine("DELETE", f"/containers/{scratch}", {"force": "1"})
            registry.remove_image(f"{local}:1")

    def deploy(self, count: int):
        """Deploys programs until `count` run, then waits for their lines."""
        import test_deploy
        from program_containers import Engine
        from zipbuild import DEFLATE, build_zip

        if self.conn is None:
            self._image()
            self.agent.wait_for_line("Websocket connection created successfully", timeout=30)
            self.conn = self.cloud.ms.wait_for_connection("consumer", topic=f"commands-{self.cloud.agent_id}")
        conn = self.conn
        bundle = build_zip([("run.sh", RUN_SH, DEFLATE)])
        os.makedirs(PROGRAMS_DIR, exist_ok=True)
        while len(self.ids) < count:
            i = len(self.ids)
            pid = f"vqbench-{self.tag}-{i}"
            self.ids.append(pid)
            self.programs.append({"id": pid, "name": f"Footprint {i + 1}", "hardRealtime": False})
            self.grants.append(self.cloud.log_channel_grant(pid))
            self.cloud.rest.set_programs(list(self.programs))
            self.cloud.rest.set_grants(list(self.grants))
            url = test_deploy.serve_bundle(self.cloud, pid, bundle)
            build_id = f"build-{pid}"
            start = time.monotonic()
            test_deploy.deploy(self.cloud, conn, test_deploy.manifest(self.registry.host, pid, build_id,
                                                                      bundle_url=url, image=f"{self.repo}:1",
                                                                      env={}, visible=False),
                               timeout=180, agent=self.agent)
            if not test_deploy.statuses(self.cloud, "build_completed", build_id):
                lines = "\n".join(f"  {kind}: {text}" for kind, text in test_deploy.build_lines(self.cloud, build_id))
                raise RuntimeError(f"the deployment of {pid} failed:\n{lines}")
            print(f"deployed {pid} in {time.monotonic() - start:.1f} s", flush=True)

        engine = Engine()
        for pid, channel in zip(self.ids, self.channels()):
            engine.wait_state(pid, lambda s: s["Running"], timeout=60)
            self.cloud.ms.wait_for_connection("log", topic=channel, timeout=60)
            self.cloud.ms.wait_for_published(
                topic=channel, kind="log", timeout=60,
                predicate=lambda p: "footprint line" in ((p.payload_json() or {}).get("body") or ""))
        time.sleep(SETTLE)
        open_channels = [c for c in self.channels() if self.cloud.ms.connections("log", c, open_only=True)]
        print(f"{len(self.ids)} programs running, {len(open_channels)} log channels open, their lines arriving",
              flush=True)

    def relayed(self) -> int:
        """Log lines received on the programs' channels since the last call; the
        records are dropped, so long runs keep the simulator small."""
        n = sum(len(self.cloud.ms.log_messages(c)) for c in self.channels())
        self.cloud.ms.forget_published()
        return n

    def remove(self):
        import registry
        from program_containers import Engine, position_path
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not leave leftovers
        try:
            engine = Engine()
            for pid in self.ids:
                try:
                    engine.remove(pid)
                except Exception as e:  # noqa: BLE001 - go on with the rest
                    print(f"cannot remove the container {pid}: {e}", file=sys.stderr)
                shutil.rmtree(os.path.join(PROGRAMS_DIR, pid), ignore_errors=True)
                try:
                    os.unlink(position_path(pid))
                except FileNotFoundError:
                    pass
            if self.pulled:
                registry.remove_image(self.pulled)
            if self.registry:
                self.registry.close()
        finally:
            signal.signal(signal.SIGINT, previous)


def slope_per_minute(rows, key):
    """Least-squares slope of rows[key] (KiB) against time, in KiB a minute."""
    pts = [(r["time"] / 60, r[key]) for r in rows if r.get(key) is not None]
    if len(pts) < 2:
        return None
    mx = statistics.mean(x for x, _ in pts)
    my = statistics.mean(y for _, y in pts)
    den = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / den if den else None


def sample_period(proc, deployed, probe_out, probe: bool, duration: float, samples: int, label: str):
    """`samples` windows over `duration` seconds; a row of figures per window."""
    pid = proc.proc.pid
    probe_threads = 1 if probe else 0
    period = duration / samples
    first = sample(pid)
    first_probe = last_probe(probe_out)
    prev, prev_probe = first, first_probe
    print(f"{label}; {duration:.0f} s, a sample every {period:.0f} s")
    print(f"{'time':>6} {'RSS':>9} {'private':>9} {'anon':>9} {'heap':>9} {'allocs/s':>9} {'threads':>7} "
          f"{'wakeups/s':>9} {'CPU %':>7}" + (f" {'lines/s':>7}" if deployed else ""))
    rows = []
    for i in range(1, samples + 1):
        time.sleep(max(0.0, first["t"] + i * period - time.monotonic()))
        if proc.proc.poll() is not None:
            raise RuntimeError("the agent exited")
        s = sample(pid)
        p = last_probe(probe_out)
        dt = s["t"] - prev["t"]
        allocs = None
        if p and prev_probe and p["t"] > prev_probe["t"]:
            allocs = (p["allocs"] - prev_probe["allocs"]) / (p["t"] - prev_probe["t"])
        row = {
            "time": s["t"] - first["t"], "rss": s["rss"], "private": s["private"], "anon": s["anon"],
            "heap": p["heap"] if p else None, "allocs": allocs,
            "threads": s["threads"] - probe_threads,
            "wakeups": (s["switches"] - prev["switches"]) / dt,
            "cpu_percent": (s["cpu"] - prev["cpu"]) / dt * 100,
            "lines": deployed.relayed() / dt if deployed else None,
        }
        rows.append(row)
        print(f"{row['time']:6.0f} {row['rss']:6d} kB {row['private']:6d} kB {row['anon']:6d} kB "
              f"{(str(row['heap']) + ' kB') if row['heap'] is not None else '-':>9} "
              f"{row['allocs'] if row['allocs'] is not None else float('nan'):9.0f} {row['threads']:7d} "
              f"{row['wakeups']:9.1f} {row['cpu_percent']:7.3f}"
              + (f" {row['lines']:7.1f}" if deployed else ""), flush=True)
        prev, prev_probe = s, p
    whole = (prev["t"] - first["t"])
    return {"rows": rows,
            "cpu_percent": (prev["cpu"] - first["cpu"]) / whole * 100,
            "wakeups_per_s": (prev["switches"] - first["switches"]) / whole,
            "allocs_per_s": ((prev_probe["allocs"] - first_probe["allocs"]) / (prev_probe["t"] - first_probe["t"])
                             if prev_probe and first_probe and prev_probe["t"] > first_probe["t"] else None),
            "private_slope_kib_per_min": slope_per_minute(rows, "private"),
            "heap_slope_kib_per_min": slope_per_minute(rows, "heap")}


def run_online(agent: str, base_url: str, duration: float, samples: int, stages=(), baseline_s: float = 60,
               fsync_window: float = 30):
    """Online with no programs (no stages), or with each count of programs of
    `stages` in turn, deployed one after the other in the same run."""
    os.environ["VQ_API_BASE_URL"] = base_url
    sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
    from agent import AgentProcess, agent_env, write_config  # noqa: E402
    from cloud import Cloud  # noqa: E402
    from cloud.ca import TestCA  # noqa: E402

    with tempfile.TemporaryDirectory(prefix="vq-bench-") as d:
        probe = build_probe(d)
        probe_out = os.path.join(d, "alloc.txt")
        cloud = Cloud(os.path.join(d, "cloud"), ca=TestCA(d))
        os.makedirs(cloud.directory, exist_ok=True)
        cloud.start()
        workdir = os.path.join(d, "agent")
        os.makedirs(workdir)
        write_config(os.path.join(workdir, "config", "default.yml"),
                     {"agent_id": cloud.agent_id, "agent_secret": cloud.agent_secret, "http_port": free_port()})
        extra = {"VQ_ALLOC_PROBE_OUT": probe_out, "LD_PRELOAD": probe} if probe else {}
        proc = AgentProcess(agent, workdir, agent_env(cloud.ca_file, "info", extra=extra)).start()
        deployed = DeployedPrograms(cloud, proc, d) if stages else None
        try:
            proc.wait_for_line(ONLINE, timeout=30)
            if probe:  # the probe's first report, so allocations count from the first sample on
                deadline = time.monotonic() + 5
                while last_probe(probe_out) is None and time.monotonic() < deadline:
                    time.sleep(0.1)
            if not deployed:
                time.sleep(SETTLE)
                idle = sample_period(proc, None, probe_out, bool(probe), duration, samples,
                                     f"agent {agent}, online against the simulated cloud, no programs")
                idle["fsyncs_per_s"] = [fsyncs_per_second(proc.proc.pid, fsync_window)]
                return {"idle": idle}
            time.sleep(SETTLE)
            windows = max(3, samples // 2)
            baseline = [measure_idle(proc.proc.pid, baseline_s / windows) for _ in range(windows)]
            base = {"cpu_percent": statistics.median(b["cpu_percent"] for b in baseline),
                    "wakeups_per_s": statistics.median(b["wakeups_per_s"] for b in baseline), "windows": baseline}
            print(f"baseline online without programs ({windows} windows, medians): {base['cpu_percent']:.3f} % of a "
                  f"core, {base['wakeups_per_s']:.1f} wake-ups a second", flush=True)
            out = {"baseline": base, "stages": []}
            for n in stages:
                deployed.deploy(n)
                deployed.relayed()
                stage = sample_period(proc, deployed, probe_out, bool(probe), duration, samples,
                                      f"{n} deployed programs, each printing a line a second")
                stage["programs"] = n
                # fsync counted apart from the samples (tracing slows the agent), in three windows.
                stage["fsyncs_per_s"] = [fsyncs_per_second(proc.proc.pid, fsync_window / 3) for _ in range(3)]
                stage["per_program"] = [{"cpu_percent": (r["cpu_percent"] - base["cpu_percent"]) / n,
                                         "wakeups_per_s": (r["wakeups"] - base["wakeups_per_s"]) / n}
                                        for r in stage["rows"]]
                out["stages"].append(stage)
                deployed.relayed()
            return out
        finally:
            proc.stop()
            if deployed:
                deployed.remove()
            cloud.close()


def version_times(agent: str, runs: int = 20, rounds: int = 3):
    """Median wall time of `agent version` and of /bin/true, alternated in the
    same loop, for each of `rounds` rounds of `runs` runs each."""
    out = []
    with tempfile.TemporaryDirectory() as d:
        for _ in range(rounds):
            a, t = [], []
            for _ in range(runs):
                for cmd, acc in (([agent, "version"], a), (["/bin/true"], t)):
                    start = time.monotonic()
                    subprocess.run(cmd, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    acc.append(time.monotonic() - start)
            out.append({"agent": statistics.median(a), "true": statistics.median(t)})
    return out


def lo_med(values):
    values = [v for v in values if v is not None]
    return (min(values), statistics.median(values)) if values else (None, None)


def print_period(name, period):
    rows = period["rows"]
    cpu, wake, allocs = ([r[k] for r in rows] for k in ("cpu_percent", "wakeups", "allocs"))
    f = lambda v, fmt: "-" if v is None else format(v, fmt)  # noqa: E731
    print(f"  {name}: over the whole period {period['cpu_percent']:.3f} % of a core (child processes included), "
          f"{period['wakeups_per_s']:.1f} wake-ups a second, "
          f"{f(period['allocs_per_s'], '.0f')} allocation calls a second; per window min/median:"
          f" CPU {f(lo_med(cpu)[0], '.3f')}/{f(lo_med(cpu)[1], '.3f')} %,"
          f" wake-ups {f(lo_med(wake)[0], '.1f')}/{f(lo_med(wake)[1], '.1f')} a second,"
          f" allocation calls {f(lo_med(allocs)[0], '.0f')}/{f(lo_med(allocs)[1], '.0f')} a second")
    print(f"    threads {rows[-1]['threads']}; private memory {rows[0]['private'] / 1024:.2f} MiB at the first sample, "
          f"{rows[-1]['private'] / 1024:.2f} MiB at the end, slope {f(period['private_slope_kib_per_min'], '+.1f')} KiB a "
          f"minute; heap in use {f(rows[-1]['heap'], 'd')} KiB, slope {f(period['heap_slope_kib_per_min'], '+.1f')} KiB a minute")
    fs = [x for x in period.get("fsyncs_per_s") or [] if x is not None]
    print("    fsync and fdatasync calls: " + (", ".join(f"{x:.2f}" for x in fs) + " a second" if fs else
                                              "not measured (strace missing or --fsync-window 0)"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(TOP, "build", "test"))
    ap.add_argument("--agent", help="the agent binary (default: the build directory's)")
    ap.add_argument("--armhf-agent", default=os.path.join(TOP, "build", "armhf", "agent"))
    ap.add_argument("--duration", type=float, default=600, help="seconds online, per stage (default 600)")
    ap.add_argument("--samples", type=int, default=10)
    ap.add_argument("--programs", default="0", metavar="N[,M...]",
                    help="programs to deploy before sampling; several counts are stages of one run "
                         "(default 0; needs the Docker Engine and docker-registry)")
    ap.add_argument("--baseline", type=float, default=60,
                    help="seconds online without programs measured first, with --programs (default 60)")
    ap.add_argument("--fsync-window", type=float, default=30,
                    help="seconds of fsync counting after the samples (default 30; 0: none)")
    ap.add_argument("--json", help="write every figure to this file (for bench/run_bench.py)")
    args = ap.parse_args()
    # Ended by a signal, the run still removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    agent = os.path.abspath(args.agent or os.path.join(args.build_dir, "agent"))
    base_url = cache_value(args.build_dir, "VQ_API_BASE_URL") or "https://127.0.0.1:47443"
    stages = sorted({int(x) for x in args.programs.split(",") if int(x) > 0})
    summary = run_online(agent, base_url, args.duration, max(1, args.samples), stages,
                         args.baseline, args.fsync_window)
    versions = version_times(agent)
    size = armhf_size(args.armhf_agent)

    print()
    print("Footprint summary" + (f", programs {', '.join(map(str, stages))}" if stages else ", no programs"))
    if "idle" in summary:
        print_period("idle online", summary["idle"])
    else:
        base = summary["baseline"]
        print(f"  without programs: {base['cpu_percent']:.3f} % of a core, {base['wakeups_per_s']:.1f} wake-ups a second")
        for st in summary["stages"]:
            n = st["programs"]
            print_period(f"{n} programs", st)
            cpu = [p["cpu_percent"] for p in st["per_program"]]
            wake = [p["wakeups_per_s"] for p in st["per_program"]]
            print(f"    per program (window figure - without programs) / {n}, min/median: "
                  f"{min(cpu):+.4f}/{statistics.median(cpu):+.4f} % of a core, "
                  f"{min(wake):+.2f}/{statistics.median(wake):+.2f} wake-ups a second; "
                  f"log lines relayed {statistics.mean(r['lines'] for r in st['rows']):.1f} a second")
    print("  `agent version` against /bin/true in the same loop, medians of 20 per round: " +
          ", ".join(f"{v['agent'] * 1000:.2f}/{v['true'] * 1000:.2f} ms ({v['agent'] / v['true']:.2f}x)"
                    for v in versions))
    if size is not None:
        print(f"  stripped armhf agent        {size / 1048576:.2f} MiB ({size} bytes; goal 3 MiB)")
    else:
        print(f"  stripped armhf agent        not built ({args.armhf_agent})")
    if args.json:
        summary.update({"version": versions, "armhf_size": size, "load": os.getloadavg()})
        with open(args.json, "w") as f:
            json.dump(summary, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
