#!/usr/bin/env bash
# Installs what building and running the shell needs (scripts/install-deps.sh run), builds the
# release build and starts the shell.
#
# On a desktop the shell opens its window there, as the user's own program: their data folders,
# their keyring, their session. On a machine without a display (a server, CI) it runs through
# scripts/run-headless.sh instead (with the `headless` packages): inside a private virtual display
# and session bus, with data and runtime folders of that run alone, which go with it (so it never
# meets the user's data, nor their running keyring or Tavro); those packages hold no keyring, so
# the shell keeps its session key in a file of the run's data folder (with gnome-keyring installed,
# the run has a keyring of its own). Once the start page has drawn itself, a screenshot of that
# display is saved (build/release/screenshot.png) and its path printed. Stop the shell with Ctrl+C,
# a `kill` of this command, or its tray's "Quit".
set -euo pipefail
cd "$(dirname "$0")/.."

headless=false
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then headless=true; fi
if $headless; then
    scripts/install-deps.sh run headless
else
    scripts/install-deps.sh run
fi
cmake --preset release
cmake --build --preset release

program=build/release/src/app/tavro
if ! $headless; then
    exec "$program" "$@"
fi

exec scripts/run-headless.sh "$PWD/$program" "$PWD/build/release/screenshot.png" "$@"
