#!/usr/bin/python3
"""Every benchmark of the agent in one run, then a summary table: each figure
as min/median of its repeats, beside its baseline measured in the same run,
the ratio of the medians, the goal, and whether the median meets it. Nothing
is asserted; the exit status is 0 whatever the figures.

  bench/run_bench.py [--build-dir build/test] [--quick] [--repeats 3]
                     [--idle 600] [--stage 180] [--programs 5,20] [--lines 20000]
                     [--only terminal,relay,upload,logs,idle,programs]

Repeats: the terminal, relay latency and log relay figures are run --repeats
times; the idle and per-program figures are the sample windows (at least
three) of one long run each, since the idle memory needs one agent kept for
a long time. `--idle 3600` gives the hour the memory's flatness is judged on.
--quick shortens everything (about 10 minutes on a quiet machine).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PY = "/usr/bin/python3"


def cache_value(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def uptime():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(title, cmd, env=None):
    print(f"\n===== {title} (load average {uptime()}, {time.strftime('%H:%M:%S')})\n$ {' '.join(cmd)}", flush=True)
    start = time.monotonic()
    r = subprocess.run(cmd, cwd=TOP, env=dict(os.environ, **(env or {})))
    print(f"----- {title}: exit {r.returncode}, {time.monotonic() - start:.0f} s", flush=True)
    return r.returncode == 0


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def slope_of(rows, key):
    """Least-squares slope of rows[key] (KiB) against time, KiB a minute."""
    pts = [(r["time"] / 60, r[key]) for r in rows if r.get(key) is not None]
    if len(pts) < 2:
        return float("nan")
    mx = statistics.mean(x for x, _ in pts)
    my = statistics.mean(y for _, y in pts)
    den = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / den if den else float("nan")


def lo_med(values):
    values = [v for v in values if v is not None]
    return (min(values), statistics.median(values)) if values else (None, None)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, row, unit, values, goal_text, meets, baseline=None, ratio=None, note=""):
        """values: the repeats' figures; meets(median) -> bool; baseline: its repeats' figures."""
        lo, med = lo_med(values)
        b_lo, b_med = lo_med(baseline or [])
        if ratio is None and med is not None and b_med:
            ratio = med / b_med
        self.rows.append({"row": row, "unit": unit, "min": lo, "median": med, "n": len([v for v in values if v is not None]),
                          "b_min": b_lo, "b_median": b_med, "ratio": ratio, "goal": goal_text,
                          "met": None if med is None else meets(med, ratio), "note": note})

    def print(self):
        def num(v):
            if v is None:
                return "-"
            a = abs(v)
            return f"{v:.0f}" if a >= 100 else f"{v:.2f}" if a >= 1 else f"{v:.3f}" if a >= 0.01 else f"{v:.4f}"
        head = ("row", "figure min / median", "baseline min / median", "ratio", "goal", "met?")
        lines = []
        for r in self.rows:
            fig = f"{num(r['min'])} / {num(r['median'])} {r['unit']} (n={r['n']})"
            base = "-" if r["b_median"] is None else f"{num(r['b_min'])} / {num(r['b_median'])}"
            ratio = "-" if r["ratio"] is None else f"{r['ratio']:.2f}"
            met = {None: "not measured", True: "met", False: "MISSED"}[r["met"]]
            lines.append((r["row"], fig, base, ratio, r["goal"], met))
        widths = [max(len(x[i]) for x in lines + [head]) for i in range(len(head))]
        fmt = lambda cols: "| " + " | ".join(c.ljust(w) for c, w in zip(cols, widths)) + " |"  # noqa: E731
        print(fmt(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for x in lines:
            print(fmt(x))
        for r in self.rows:
            if r["note"]:
                print(f"  {r['row']}: {r['note']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(TOP, "build", "test"))
    ap.add_argument("--quick", action="store_true", help="short runs of everything")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--idle", type=float, help="seconds of the idle run (default 600; quick 180)")
    ap.add_argument("--stage", type=float, help="seconds sampled at each program count (default 180; quick 90)")
    ap.add_argument("--programs", help="program counts, stages of one run (default 5,20; quick 5)")
    ap.add_argument("--lines", type=int, help="container log lines per log relay repeat (default 20000; quick 3000)")
    ap.add_argument("--only", help="comma-separated parts: terminal,relay,upload,logs,idle,programs")
    ap.add_argument("--from", dest="from_dir", metavar="DIR",
                    help="run nothing: print the summary again from the figures a run kept in DIR")
    args = ap.parse_args()
    q = args.quick
    idle_s = args.idle or (180 if q else 600)
    stage_s = args.stage or (90 if q else 180)
    programs = args.programs or ("5" if q else "5,20")
    lines = args.lines or (3000 if q else 20000)
    reps = max(1, args.repeats)
    parts = set((args.only or "terminal,relay,upload,logs,idle,programs").split(","))
    build = os.path.abspath(args.build_dir)
    agent = os.path.join(build, "agent")
    api = cache_value(build, "VQ_API_BASE_URL") or "https://127.0.0.1:47443"
    env = {"VQ_AGENT_BIN": agent, "VQ_API_BASE_URL": api}
    started = time.monotonic()
    loads = [uptime()]
    print(f"bench of {agent} against the simulated cloud at {api}; {os.cpu_count()} CPUs; load average {uptime()}")

    out = args.from_dir or tempfile.mkdtemp(prefix="vq-bench-results-")
    table = Table()

    if "terminal" in parts:
        noise = {}
        cmd = [os.path.join(build, "bench", "terminal_bench"), "--trials", str(max(3, reps))]
        if q:
            cmd += ["20M"]
        path = os.path.join(out, "terminal.txt")
        if not args.from_dir:
            r = subprocess.run(cmd, cwd=TOP, capture_output=True, text=True)
            print(f"\n===== terminal (load average {uptime()})\n$ {' '.join(cmd)}\n{r.stdout}{r.stderr}", flush=True)
            with open(path, "w") as f:
                f.write(r.stdout)
        try:
            with open(path) as f:
                terminal_out = f.read()
        except OSError:
            terminal_out = ""
        for line in terminal_out.splitlines():
            f = line.split()
            if f[:2] == ["result", "noise"]:
                noise[int(f[2])] = [float(x) for x in f[3:]]
        if 1024 in noise:
            med_n, med_r, med_ratio, lo_n, lo_r, lo_ratio = noise[1024]
            table.rows.append({"row": "Noise seal+open, 1 KiB", "unit": "MB/s", "min": lo_n, "median": med_n,
                               "n": max(3, reps), "b_min": lo_r, "b_median": med_r, "ratio": med_ratio,
                               "goal": ">= 97 % of raw", "met": med_ratio >= 0.97,
                               "note": f"ratio of each trial's paired runs: min {lo_ratio * 100:.1f} %, median "
                                       f"{med_ratio * 100:.1f} %; baseline raw ChaCha20-Poly1305 with reused contexts"})
        else:
            table.add("Noise seal+open, 1 KiB", "MB/s", [], ">= 97 % of raw", lambda m, r: False)
        loads.append(uptime())

    if "relay" in parts:
        j = os.path.join(out, "relay.json")
        cmd = [PY, "bench/relay_bench.py", "--repeats", str(reps), "--json", j]
        if q:
            cmd += ["--requests", "100", "--no-throughput"]
        if not args.from_dir:
            run("relay", cmd, env)
        data = read_json(j) or {"repeats": []}
        for p, goal in ((50, 0.5), (99, 2.0)):
            share = [(x[str(p)]["relayed"] - x[str(p)]["sim"]) * 1000 for x in data["repeats"]]
            direct = [x[str(p)]["direct"] * 1000 for x in data["repeats"]]
            table.add(f"relayed 1 KiB GET, agent's share, p{p}", "ms", share, f"<= {goal} ms",
                      lambda m, r, g=goal: m <= g, baseline=direct,
                      note="" if p == 99 else "share = relayed - simulator alone at the same percentile, per "
                                              "repeat; baseline a direct request on a kept-alive connection")
        loads.append(uptime())

    if "upload" in parts and not args.from_dir:
        run("upload", [PY, "bench/web_upload_bench.py", agent, "3" if q else "10"])
        loads.append(uptime())

    if "logs" in parts:
        res = []
        for i in range(reps):
            j = os.path.join(out, f"logs-{i}.json")
            if not args.from_dir:
                run(f"log relay {i + 1}/{reps}", [PY, "bench/log_relay.py", "--lines", str(lines), "--json", j], env)
            res.append(read_json(j))
        res = [x for x in res if x]
        table.add("agent CPU per relayed container log line", "us", [x["agent_net_us_per_line"] for x in res],
                  "<= 10 us", lambda m, r: m <= 10, baseline=[x["curl_us_per_line"] for x in res],
                  note=(f"agent CPU while relaying less its idle rate; with the idle share, min/median "
                        f"{'/'.join(f'{v:.2f}' for v in lo_med([x['agent_us_per_line'] for x in res]))} us; "
                        f"baseline curl following the Engine's log stream of a container printing the same "
                        f"{lines} lines") if res else "")
        loads.append(uptime())

    versions = []
    if "idle" in parts:
        j = os.path.join(out, "idle.json")
        samples = max(3, int(idle_s // 60))
        if not args.from_dir:
            run("idle footprint", [PY, "bench/footprint.py", "--build-dir", build, "--duration", str(idle_s),
                                   "--samples", str(samples), "--json", j])
        data = read_json(j)
        if data and "idle" in data:
            idle = data["idle"]
            rows = idle["rows"]
            versions += data.get("version", [])
            table.add("idle online, 0 programs, CPU incl. children", "% core", [r["cpu_percent"] for r in rows],
                      "<= 0.5 %", lambda m, r: m <= 0.5,
                      note=f"{len(rows)} windows of {idle_s / len(rows):.0f} s; whole period "
                           f"{idle['cpu_percent']:.3f} %")
            table.add("idle wake-ups", "/s", [r["wakeups"] for r in rows], "<= 10 /s", lambda m, r: m <= 10)
            table.add("idle threads", "", [r["threads"] for r in rows], "<= 4", lambda m, r: m <= 4)
            slope = idle["private_slope_kib_per_min"]
            slope_anon = slope_of(rows, "anon")
            table.add("idle private memory", "MiB", [r["private"] / 1024 for r in rows],
                      "<= 6 MiB, flat over an hour",
                      lambda m, r, s=slope, last=rows[-1]["private"] / 1024: last <= 6 and (s is None or s * 60 < 256),
                      note=f"slope {slope:+.1f} KiB a minute over {idle_s / 60:.0f} min "
                           f"({slope * 60 / 1024:+.2f} MiB an hour); heap slope "
                           f"{idle['heap_slope_kib_per_min'] if idle['heap_slope_kib_per_min'] is not None else float('nan'):+.1f}"
                           f" KiB a minute; 'met' needs the last sample <= 6 MiB and less than +0.25 MiB an hour")
            table.add("idle anonymous memory (private dirty)", "MiB", [r["anon"] / 1024 for r in rows],
                      "<= 6 MiB, flat over an hour",
                      lambda m, r, s=slope_anon, last=rows[-1]["anon"] / 1024: last <= 6 and (s is None or s * 60 < 256),
                      note=f"slope {slope_anon:+.1f} KiB a minute; private memory above also counts the agent "
                           f"binary's own clean file pages (no other process maps them)")
            table.add("idle allocation calls", "/s", [r["allocs"] for r in rows], "<= 200 /s", lambda m, r: m <= 200)
        else:
            for row in ("idle online, 0 programs, CPU incl. children", "idle wake-ups", "idle threads",
                        "idle private memory", "idle allocation calls"):
                table.add(row, "", [], "", lambda m, r: False)
        loads.append(uptime())

    if "programs" in parts:
        j = os.path.join(out, "programs.json")
        samples = max(3, int(stage_s // 30))
        if not args.from_dir:
            run(f"footprint with programs {programs}",
                [PY, "bench/footprint.py", "--build-dir", build, "--programs", programs, "--duration", str(stage_s),
                 "--samples", str(samples), "--baseline", "60" if not q else "30", "--json", j])
        data = read_json(j)
        if data:
            versions += data.get("version", [])
            for st in data.get("stages", []):
                n = st["programs"]
                fs = [x for x in st["fsyncs_per_s"] if x is not None]
                table.add(f"per program at {n} programs, CPU", "% core", [p["cpu_percent"] for p in st["per_program"]],
                          "<= 0.05 %", lambda m, r: m <= 0.05,
                          baseline=[w["cpu_percent"] for w in data["baseline"]["windows"]], ratio=False,
                          note=f"(window - without programs) / {n}; baseline: the agent online without programs, "
                               f"whole; {statistics.mean(r['lines'] for r in st['rows']):.1f} lines relayed a second")
                table.add(f"per program at {n} programs, wake-ups", "/s",
                          [p["wakeups_per_s"] for p in st["per_program"]], "<= 3 /s", lambda m, r: m <= 3,
                          baseline=[w["wakeups_per_s"] for w in data["baseline"]["windows"]], ratio=False)
                table.add(f"fsync at {n} programs, in total", "/s", fs, "<= 1 /s", lambda m, r: m <= 1)
        loads.append(uptime())

    if versions:
        table.add("`agent version`", "ms", [v["agent"] * 1000 for v in versions], "<= 3x /bin/true",
                  lambda m, r: r is not None and r <= 3, baseline=[v["true"] * 1000 for v in versions],
                  note="medians of 20 runs per round, alternated with /bin/true in the same loop")

    for r in table.rows:
        if r["ratio"] is False:
            r["ratio"] = None
    print(f"\n===== summary ({time.monotonic() - started:.0f} s; load averages along the run: {' -> '.join(loads)})")
    table.print()
    print(f"(per-part figures kept in {out})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
