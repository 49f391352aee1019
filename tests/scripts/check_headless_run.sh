#!/usr/bin/env bash
# The run command without a display (scripts/run-headless.sh, which scripts/run.sh runs there), in
# a home that holds a session key in the default data folder and no XDG folders set: it announces
# its screenshot once the program says the start page has drawn itself, the screenshot is a PNG of
# the whole virtual display, and after the run has been ended the user's key file is as it was and
# nothing was written into the user's home.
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
    rm -rf "$root"
}
trap finish EXIT
make_user_home

# The run in a process group of its own, so that it is ended as Ctrl+C ends it: all of it at once.
set -m
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME \
    -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$home" XDG_RUNTIME_DIR="$root/runtime" \
    "$source_dir/scripts/run-headless.sh" "$program" "$root/screenshot.png" > "$root/out" 2>&1 &
run=$!
set +m
until grep -q "screenshot saved to" "$root/out"; do
    kill -0 "$run" 2>/dev/null || fail "the run ended without a screenshot:
$(cat "$root/out")"
    sleep 0.2
done
kill -INT -- "-$run"
wait "$run" || true
run=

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
echo "check-headless-run: screenshot at the page's own word; the user's home as it was"
