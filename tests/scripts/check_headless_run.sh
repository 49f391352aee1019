#!/usr/bin/env bash
# The run command without a display (scripts/run-headless.sh, which scripts/run.sh runs there), in
# a home that holds a session key in the default data folder and no XDG folders set, beside the
# user's running desktop (their keyring daemon and their own Tavro, in their runtime folder): it
# announces its screenshot once the program says the start page has drawn itself (and says when a
# program has ended before that, failing with its status), the screenshot is a PNG of the whole
# virtual display, and once the run has been ended as a closed terminal ends it (a HUP to its
# process group) no process of it is left, the user's key file is as it was, nothing was written
# into the user's home, and the user's desktop was never reached and is as it was. Then the run is
# ended each other way a user or a script ends it once its window shows: TERM or INT to the run
# command's own process (a `kill` of a run started in the background), and Ctrl+C twice 0.5 s apart
# (INT to its process group, and again while it ends, held by a process of the session that does
# not end when asked); each time every process of the run is gone and its session folder removed.
#   check_headless_run.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$1
source_dir=$2
source "$(dirname "$0")/user_home.sh"
fail() { echo "check-headless-run: $*" >&2; exit 1; }

root=$(mktemp -d)
run=
finish() {
    if [ -n "$run" ]; then kill -TERM -- "-$run" 2>/dev/null || true; fi
    stop_user_desktop
    rm -rf "$root"
}
trap finish EXIT
make_user_home

# A program that ends before its page is drawn fails the run, which says so and with what status.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
    XDG_RUNTIME_DIR="$runtime" "$source_dir/scripts/run-headless.sh" /bin/sh "$root/none.png" \
    -c "exit 3" > "$root/out" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "a program that ended with status 3 ended the run with status $status"
grep -qxF "run: the shell ended before its start page was drawn, with status 3" "$root/out" ||
    fail "the run did not say that the program ended before its page was drawn:
$(cat "$root/out")"

# The run in a process group of its own, so that it is ended as a terminal's hang-up ends it: all of
# it at once. Its session folder is made under $root/tmp, where what is left of it shows.
mkdir "$root/tmp"
# Whether the run command's process still runs: ended, it stays this shell's zombie until waited for.
running() {
    local state
    state=$(ps -o stat= -p "$run" 2>/dev/null) || return 1
    [[ $state != Z* ]]
}
# Its signals as a terminal gives them, whatever this check was started with (a caller's `nohup`
# or `&` leaves HUP or INT ignored, and bash can trap no signal it was started ignoring).
start_run() {
    # The last run's output goes first: the new run's redirection truncates the file only once its
    # process has started, and the wait below must not find the last run's line meanwhile.
    rm -f "$root/out"
    set -m
    env --default-signal -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME \
        -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$home" XDG_RUNTIME_DIR="$root/runtime" \
        TMPDIR="$root/tmp" \
        "$source_dir/scripts/run-headless.sh" "$program" "$root/screenshot.png" > "$root/out" 2>&1 &
    run=$!
    set +m
    until grep -qs "screenshot saved to" "$root/out"; do
        check_user_desktop_unreached
        running || fail "the run ended without a screenshot:
$(cat "$root/out")"
        sleep 0.2
    done
}
# Until the run command's process has ended; the deadline only keeps a run that ignores its signal
# from holding the check, and says so.
wait_for_run_end() {
    local how=$1 deadline=$((SECONDS + 120))
    while running; do
        [ "$SECONDS" -lt "$deadline" ] || fail "$how: the run command had not ended after 120 s"
        sleep 0.1
    done
    wait "$run" || true
    check_no_process_left "$run"
    run=
    local left
    left=$(ls -A "$root/tmp")
    [ -z "$left" ] || fail "$how: the run left its session folder: $left"
}

start_run
kill -HUP -- "-$run"
wait_for_run_end "HUP to the run's process group"

grep -qxF "run: the start page is up; screenshot saved to $root/screenshot.png" "$root/out" ||
    fail "the run announced another screenshot: $(grep "screenshot" "$root/out")"
size=$(/usr/bin/python3 - "$root/screenshot.png" <<'PNG'
import struct, sys
head = open(sys.argv[1], "rb").read(24)
if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
    sys.exit("not a PNG")
print("%dx%d" % struct.unpack(">II", head[16:24]))
PNG
) || fail "the screenshot is not a PNG"
[ "$size" = "1280x800" ] || fail "the screenshot is $size, not the display's 1280x800"
check_user_home_untouched

for how in "TERM to the run command" "INT to the run command" "Ctrl+C twice"; do
    start_run
    case $how in
        "TERM to the run command") kill -TERM "$run" ;;
        "INT to the run command") kill -INT "$run" ;;
        "Ctrl+C twice")
            # A process of the session that does not end when asked (a hung web process), outside
            # the run's process group, holds the ending for its 10 s: the second Ctrl+C comes
            # while the session is ending, however quickly the rest of it ends.
            session=$(echo "$root"/tmp/tmp.*)
            [ -d "$session" ] || fail "no session folder under $root/tmp"
            env HOME="$home" XDG_RUNTIME_DIR="$session/runtime" \
                bash -c 'trap "" INT TERM HUP; while :; do sleep 1; done' &
            disown
            until grep -qsF "$session/" "/proc/$!/environ"; do sleep 0.1; done
            kill -INT -- "-$run"
            sleep 0.5
            kill -INT -- "-$run" 2>/dev/null || true
            ;;
    esac
    wait_for_run_end "$how"
done
check_user_home_untouched
echo "check-headless-run: screenshot at the page's own word; nothing left after a hang-up, a TERM or INT to the run command, or Ctrl+C twice; the user's home and desktop as they were"
