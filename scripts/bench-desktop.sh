#!/usr/bin/env bash
# The desktop comparison: builds the bench preset (the optimised shell, the floor program and the
# measuring probe), then runs bench/desktop/desktop_bench.py inside a private virtual display and
# session bus and prints the shell-to-floor ratios: start-up twice (the first start in empty folders
# and the daily start in the folders the previous launch left), the round trip and memory.
# Arguments go to desktop_bench.py (--runs, --calls, --json...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake --preset bench >/dev/null
cmake --build build/bench --target tavro tavro-floor-webview tavro_load_probe
exec scripts/with-desktop-session.sh python3 bench/desktop/desktop_bench.py --build build/bench "$@"
