#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts the shell.
#
# On a desktop the shell opens its window there. On a machine without a display (a server, CI) it
# runs inside a private virtual display and session bus instead; once the start page has been
# drawn a screenshot of that display is saved (build/release/screenshot.png) and its path printed.
# Stop the shell with Ctrl+C (or its tray's "Quit").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release

program=build/release/src/app/tavro
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    exec "$program" "$@"
fi

screenshot="$PWD/build/release/screenshot.png"
echo "run: no display here; starting the shell under a virtual display (xvfb-run)"
# Inside the virtual display: start the shell, wait until its page is drawn (the screen stops being
# one flat colour), save the screenshot, then stay with the shell until it ends.
inner=$(cat <<'INNER'
set -u
"$PROGRAM" "$@" &
shell=$!
trap 'kill "$shell" 2>/dev/null' INT TERM
for _ in $(seq 1 120); do
    kill -0 "$shell" 2>/dev/null || break
    deviation=$(import -window root png:- 2>/dev/null |
        convert - -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
    if awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }'; then
        sleep 2
        import -window root "$SCREENSHOT" && echo "run: the start page is up; screenshot saved to $SCREENSHOT"
        break
    fi
    sleep 1
done
wait "$shell"
INNER
)
export PROGRAM="$PWD/$program" SCREENSHOT="$screenshot"
exec scripts/with-desktop-session.sh bash -c "$inner" inner "$@"
