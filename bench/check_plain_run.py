#!/usr/bin/env python3
"""A plain run of a benchmark program gives its steady rate: the benchmark named warms up before
its timing starts (its counter warm_up_calls) and times a long run of calls, whatever the machine's
speed, so that no first call dominates the figure.
    check_plain_run.py PROGRAM BENCHMARK"""
import json
import subprocess
import sys

LEAST_TIMED_CALLS = 100

program, name = sys.argv[1], sys.argv[2]
output = subprocess.run([program, f"--benchmark_filter=^{name}(/|$)", "--benchmark_format=json"],
                        check=True, capture_output=True, text=True).stdout
runs = [run for run in json.loads(output)["benchmarks"] if run.get("run_type") == "iteration"]
if not runs:
    sys.exit(f"{name}: no run reported")
for run in runs:
    if run.get("error_occurred"):
        sys.exit(f"{name}: {run.get('error_message')}")
    if run.get("warm_up_calls", 0) < 1:
        sys.exit(f"{name}: the timing started without a warm-up")
    if run["iterations"] < LEAST_TIMED_CALLS:
        sys.exit(f"{name}: only {run['iterations']} calls timed, fewer than {LEAST_TIMED_CALLS}")
print(f"{name}: {runs[0]['iterations']} calls timed after {int(runs[0]['warm_up_calls'])} warm-up calls")
