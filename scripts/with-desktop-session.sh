#!/usr/bin/env bash
# Runs a command inside a private virtual display and a private D-Bus session, and stops both after it.
# CI has neither; a developer's own desktop session is never touched by the tests.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "with-desktop-session: xvfb-run and dbus-run-session are needed (scripts/install-deps.sh)" >&2
    exit 2
fi
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- "$@"
