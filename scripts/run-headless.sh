#!/usr/bin/env bash
# Runs the shell where there is no display, as scripts/run.sh does on a server or in CI: inside a
# private virtual display and session bus, with data and runtime folders of that run alone which go
# with it (scripts/with-desktop-session.sh; a keyring of its own too where gnome-keyring is
# installed, else the shell keeps its key in a file of that data folder), so that the user's own
# data and running desktop are never touched. The shell runs with its start-up trace, whose lines are read here and
# not shown (every other line of its standard error is); once it says "page drawn" (the start page
# has drawn a frame since its load event), a screenshot of the display is saved to SCREENSHOT and
# its path printed. Then the script stays with the shell until it ends (Ctrl+C, a `kill` of the
# run, or its tray's "Quit"). A shell that ends before its page is drawn fails the run, which says so and with what
# status.
#   scripts/run-headless.sh PROGRAM SCREENSHOT [ARGUMENT...]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    if [ $# -lt 2 ]; then
        echo "usage: scripts/run-headless.sh PROGRAM SCREENSHOT [ARGUMENT...]" >&2
        exit 2
    fi
    echo "run: no display here; starting the shell under a virtual display (xvfb-run)"
    scripts=$(cd "$(dirname "$0")" && pwd)
    exec "$scripts/with-desktop-session.sh" "$scripts/run-headless.sh" --inside "$@"
fi

program=$2
screenshot=$3
shift 3
drawn=$(mktemp)
rm -f "$drawn"
TAVRO_STARTUP_TRACE=1 "$program" "$@" 2> >(
    while IFS= read -r line; do
        case "$line" in
            "[startup-trace] "*" page drawn") : > "$drawn" ;;
            "[startup-trace] "*) ;;
            *) printf '%s\n' "$line" >&2 ;;
        esac
    done) &
shell=$!
trap 'kill "$shell" 2>/dev/null' INT TERM
until [ -e "$drawn" ] || ! kill -0 "$shell" 2>/dev/null; do sleep 0.2; done
if [ ! -e "$drawn" ]; then
    # Ended before its page was drawn: the run failed, whatever the status, and says with which.
    status=0
    wait "$shell" || status=$?
    if [ "$status" -gt 128 ]; then
        echo "run: the shell ended before its start page was drawn, by signal $((status - 128))" >&2
    else
        echo "run: the shell ended before its start page was drawn, with status $status" >&2
    fi
    if [ "$status" -eq 0 ]; then exit 1; fi
    exit "$status"
fi
rm -f "$drawn"
/usr/bin/python3 - "$screenshot" <<'SHOT'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
screen = Gdk.get_default_root_window()
shot = Gdk.pixbuf_get_from_window(screen, 0, 0, screen.get_width(), screen.get_height())
shot.savev(sys.argv[1], "png", [], [])
SHOT
echo "run: the start page is up; screenshot saved to $screenshot"
status=0
wait "$shell" || status=$?
exit "$status"
