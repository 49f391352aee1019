#!/usr/bin/env python3
"""The shell against the floor: the least a GTK 3 + WebKitGTK program does to show the same page.

Three comparisons, measured side by side in one run and reported, never asserted:

  start-up        from just before exec to the start page's finished load (WebKit reports it after
                  the page's load event), median over --runs launches of each program, launched in
                  alternating order, twice:
                    first start  empty home, XDG and runtime folders, as on a new machine
                    daily start  the home, caches and state that the previous launch of the same
                                 program left (it ran to its start page and was ended by SIGTERM)
  resident memory VmRSS of the program's own process --settle seconds after that load, median over
                  the same launches (PSS and the WebKit helper processes are reported alongside)
  round trip      page -> program -> page, one call at a time, --calls calls after --warmup-calls:
                  the shell answers take_pending_route through its bridge and command road, the floor
                  a bare "echo" script-message handler; median and p99 per launch, pooled over
                  --ipc-runs launches of each

Both programs are measured by the same probe (libtavro_load_probe.so, preloaded), so the shell
carries no measuring code. Each launch gets empty home, XDG and runtime folders of its own. Run it
inside a display and a session bus: scripts/bench-desktop.sh does all of it.
"""
import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

START_PAGE = "app://localhost/channel/"
TRACE_PREFIX = "[startup-trace] "
LOAD_TIMEOUT_S = 90
SCRIPT_TIMEOUT_S = 600

SHELL_CALL = 'window.__TAVRO__.invoke("take_pending_route")'
# The same message the bridge posts for that command, echoed back unread.
FLOOR_CALL = ('window.webkit.messageHandlers.echo.postMessage('
              '{ command: "take_pending_route", args: "{}", headers: [] })')

ROUND_TRIP_SCRIPT = """
const call = () => {call};
for (let i = 0; i < {warmup}; i += 1) await call();
const started = performance.now();
for (let i = 0; i < {calls}; i += 1) await call();
return {{ calls: {calls}, elapsed_ms: performance.now() - started }};
"""


class Program:
    def __init__(self, name, argv, call):
        self.name = name
        self.argv = argv
        self.call = call


class Launch:
    """One run of a program with the probe, in folders of its own, or in `home` when given (the
    folders a previous launch used and left)."""

    def __init__(self, program, probe, script_path=None, home=None):
        self.program = program
        self.folder = None
        if home is None:
            self.folder = tempfile.TemporaryDirectory(prefix=f"tavro-bench-{program.name}-")
            home = Path(self.folder.name)
        root = Path(home)
        env = dict(os.environ)
        for variable, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                              ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                              ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            path = root / sub
            path.mkdir(mode=0o700, exist_ok=True)
            env[variable] = str(path)
        read_end, write_end = os.pipe()
        env["LD_PRELOAD"] = str(probe)
        env["TAVRO_PROBE_FD"] = str(write_end)
        if script_path:
            env["TAVRO_PROBE_SCRIPT"] = str(script_path)
        self.reader = read_end
        self.pending = b""
        # Standard error holds the shell's start-up trace, read once the launch is closed.
        self.errors = tempfile.TemporaryFile()
        self.started_ns = time.monotonic_ns()
        env["TAVRO_STARTUP_TRACE"] = f"monotonic-ns:{self.started_ns}"
        self.process = subprocess.Popen(program.argv, env=env, pass_fds=(write_end,),
                                        stdout=subprocess.DEVNULL, stderr=self.errors,
                                        start_new_session=True)
        os.close(write_end)

    def next_line(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.program.name}: no word from the probe in time")
            ready, _, _ = select.select([self.reader], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.reader, 1 << 20)
            if not chunk:
                code = self.process.poll()
                raise RuntimeError(f"{self.program.name} ended (exit {code}) before the probe spoke")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def wait_for(self, prefix, timeout_s):
        deadline = time.monotonic() + timeout_s
        while True:
            line = self.next_line(deadline)
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def startup_ms(self):
        """Milliseconds from exec to the start page's request and to its finished load."""
        deadline = time.monotonic() + LOAD_TIMEOUT_S
        requested = None
        while True:
            fields = self.next_line(deadline).split(" ", 2)
            if len(fields) < 3 or not fields[2].startswith(START_PAGE):
                continue
            since_exec = (int(fields[1]) - self.started_ns) / 1e6
            if fields[0] == "load-requested" and requested is None:
                requested = since_exec
            elif fields[0] == "load-finished":
                return requested, since_exec

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        os.close(self.reader)
        self.errors.seek(0)
        self.trace = parse_trace(self.errors.read().decode(errors="replace"))
        self.errors.close()
        if self.folder is not None:
            self.folder.cleanup()


def parse_trace(text):
    """The start-up trace's steps: {name: (start_ms, duration_ms)}, the first of each name."""
    steps = {}
    for line in text.splitlines():
        if not line.startswith(TRACE_PREFIX):
            continue
        fields = line[len(TRACE_PREFIX):].split(" ", 2)
        if len(fields) == 3:
            steps.setdefault(fields[2], (float(fields[0]), float(fields[1])))
    return steps


def costliest_steps(launches, count):
    """The `count` steps with the longest median duration over `launches`, with their median start."""
    names = {}
    for launch in launches:
        for name, (start, duration) in launch["trace"].items():
            names.setdefault(name, []).append((start, duration))
    summary = [(statistics.median(d for _, d in spans), statistics.median(s for s, _ in spans),
                name) for name, spans in names.items()]
    return sorted(summary, reverse=True)[:count]


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    found, queue = [], list(children.get(pid, []))
    while queue:
        child = queue.pop()
        found.append(child)
        queue.extend(children.get(child, []))
    return found


def memory(pid):
    own = {"rss_kib": status_kib(pid, "VmRSS"), "pss_kib": pss_kib(pid)}
    helpers = descendants(pid)
    own["helpers"] = len(helpers)
    own["tree_rss_kib"] = own["rss_kib"] + sum(status_kib(p, "VmRSS") for p in helpers)
    own["tree_pss_kib"] = own["pss_kib"] + sum(pss_kib(p) for p in helpers)
    return own


def start_and_settle(program, probe, settle_s, home=None):
    launch = Launch(program, probe, home=home)
    try:
        requested, loaded = launch.startup_ms()
        time.sleep(settle_s)
        measured = {"startup_ms": loaded, "request_ms": requested, **memory(launch.process.pid)}
    finally:
        launch.close()
    measured["trace"] = launch.trace
    return measured


def daily_start(program, probe, settle_s):
    """A launch in the folders that the previous launch of the same program left behind."""
    with tempfile.TemporaryDirectory(prefix=f"tavro-bench-daily-{program.name}-") as home:
        previous = Launch(program, probe, home=home)
        try:
            previous.startup_ms()
            # Time to write what it keeps (caches, window state) before it is asked to end.
            time.sleep(settle_s)
        finally:
            previous.close()
        return start_and_settle(program, probe, settle_s, home=home)


def round_trips(program, probe, script_path, calls):
    launch = Launch(program, probe, script_path)
    try:
        launch.startup_ms()
        arrivals = [int(t) for t in launch.wait_for("arrivals", SCRIPT_TIMEOUT_S).split()]
        # The probe writes the script's outcome right after the arrivals.
        outcome = launch.next_line(time.monotonic() + 60)
        if not outcome.startswith("script-result "):
            raise RuntimeError(f"{program.name}: the page's script failed: {outcome}")
        page = json.loads(outcome[len("script-result "):])
        # The last warm-up call's arrival opens the first measured round trip.
        times = arrivals[-(calls + 1):]
        if len(times) != calls + 1:
            raise RuntimeError(f"{program.name}: {len(arrivals)} calls arrived, "
                               f"{calls + 1} were needed")
        return [(b - a) / 1000 for a, b in zip(times, times[1:])], page
    finally:
        launch.close()


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


def summarise_round_trips(samples):
    ordered = sorted(samples)
    return {"median_us": statistics.median(ordered), "p99_us": percentile(ordered, 0.99),
            "mean_us": statistics.fmean(ordered), "calls": len(ordered)}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/bench", help="the bench build folder")
    parser.add_argument("--runs", type=int, default=20, help="start-up launches of each program")
    parser.add_argument("--ipc-runs", type=int, default=6, help="round-trip launches of each")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--warmup-calls", type=int, default=500)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds between the load and reading memory")
    parser.add_argument("--json", help="write every measurement to this file")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    probe = build / "bench" / "libtavro_load_probe.so"
    shell = Program("shell", [str(build / "src" / "app" / "tavro")], SHELL_CALL)
    floor = Program("floor", [str(build / "bench" / "tavro-floor-webview"), "--echo"], FLOOR_CALL)
    for path in (probe, Path(shell.argv[0]), Path(floor.argv[0])):
        if not path.exists():
            sys.exit(f"desktop-bench: {path} is missing; build the bench preset first")

    results = {"shell": {"launches": [], "daily_launches": [], "round_trips": []},
               "floor": {"launches": [], "daily_launches": [], "round_trips": []}}

    # One launch of each first, unmeasured, so that neither pays alone for a cold file cache.
    for program in (floor, shell):
        start_and_settle(program, probe, 0)
    for run in range(args.runs):
        order = (floor, shell) if run % 2 == 0 else (shell, floor)
        for program in order:
            measured = start_and_settle(program, probe, args.settle)
            results[program.name]["launches"].append(measured)
            print(f"  first start {program.name:5} {measured['startup_ms']:8.1f} ms  "
                  f"(page asked for at {measured['request_ms']:6.1f} ms)  "
                  f"rss {measured['rss_kib'] / 1024:6.1f} MiB", flush=True)
        for program in order:
            measured = daily_start(program, probe, args.settle)
            results[program.name]["daily_launches"].append(measured)
            print(f"  daily start {program.name:5} {measured['startup_ms']:8.1f} ms  "
                  f"(page asked for at {measured['request_ms']:6.1f} ms)", flush=True)

    samples = {"shell": [], "floor": []}
    with tempfile.TemporaryDirectory(prefix="tavro-bench-scripts-") as scripts:
        for run in range(args.ipc_runs):
            order = (floor, shell) if run % 2 == 0 else (shell, floor)
            for program in order:
                script = Path(scripts) / f"{program.name}.js"
                script.write_text(ROUND_TRIP_SCRIPT.format(call=program.call, calls=args.calls,
                                                           warmup=args.warmup_calls))
                trips, page = round_trips(program, probe, script, args.calls)
                summary = summarise_round_trips(trips)
                summary["page_mean_us"] = page["elapsed_ms"] * 1000 / page["calls"]
                results[program.name]["round_trips"].append(summary)
                samples[program.name].extend(trips)
                print(f"  round trip {program.name:5} median {summary['median_us']:7.1f} µs  "
                      f"p99 {summary['p99_us']:8.1f} µs", flush=True)

    report = {}
    for name in ("shell", "floor"):
        launches = results[name]["launches"]
        daily = results[name]["daily_launches"]
        report[name] = {
            "startup_ms": statistics.median(l["startup_ms"] for l in launches),
            "request_ms": statistics.median(l["request_ms"] for l in launches),
            "daily_startup_ms": statistics.median(l["startup_ms"] for l in daily),
            "daily_request_ms": statistics.median(l["request_ms"] for l in daily),
            "rss_mib": statistics.median(l["rss_kib"] for l in launches) / 1024,
            "pss_mib": statistics.median(l["pss_kib"] for l in launches) / 1024,
            "tree_rss_mib": statistics.median(l["tree_rss_kib"] for l in launches) / 1024,
            "tree_pss_mib": statistics.median(l["tree_pss_kib"] for l in launches) / 1024,
            **summarise_round_trips(samples[name]),
        }
    rows = [("first start to the load event (median)", "startup_ms", "ms", 1.1),
            ("  of which exec to the page's request", "request_ms", "ms", None),
            ("daily start to the load event (median)", "daily_startup_ms", "ms", 1.1),
            ("  of which exec to the page's request", "daily_request_ms", "ms", None),
            ("round trip, median", "median_us", "µs", 1.1),
            ("round trip, p99", "p99_us", "µs", 1.2),
            ("resident memory of the process (median)", "rss_mib", "MiB", 1.1),
            ("  its proportional share (PSS)", "pss_mib", "MiB", None),
            ("  with WebKit's helper processes, RSS", "tree_rss_mib", "MiB", None),
            ("  with WebKit's helper processes, PSS", "tree_pss_mib", "MiB", None)]
    print(f"\n{'measure':42} {'shell':>10} {'floor':>10} {'ratio':>7}  goal")
    for title, key, unit, goal in rows:
        shell_value, floor_value = report["shell"][key], report["floor"][key]
        ratio = shell_value / floor_value if floor_value else float("nan")
        report.setdefault("ratios", {})[key] = ratio
        goal_text = f"≤ {goal}×" if goal else ""
        print(f"{title:42} {shell_value:7.1f} {unit:3}{floor_value:7.1f} {unit:3}"
              f"{ratio:7.3f}×  {goal_text}")
    print(f"({args.runs} first and {args.runs} daily start-up launches and {args.ipc_runs} × "
          f"{args.calls} calls per program)")
    for title, key in (("first start", "launches"), ("daily start", "daily_launches")):
        steps = costliest_steps(results["shell"][key], 10)
        if not steps:
            continue
        report["shell"][f"{key}_costliest_steps"] = [
            {"name": name, "median_ms": duration, "median_start_ms": start}
            for duration, start, name in steps]
        print(f"\nthe shell's ten costliest start-up steps, {title} (medians)")
        print(f"{'step':42} {'took':>10} {'from exec':>11}")
        for duration, start, name in steps:
            print(f"{name:42} {duration:7.1f} ms {start:8.1f} ms")
    if args.json:
        Path(args.json).write_text(json.dumps({"summary": report, "runs": results}, indent=2))


if __name__ == "__main__":
    main()
