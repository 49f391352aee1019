#!/usr/bin/env bash
# A run of the program inside scripts/with-desktop-session.sh (as scripts/run.sh starts it without a
# display) leaves the user's data alone: with HOME holding a session key in the default data folder
# (~/.local/share/inc.qorv.tavro/session.key) and no XDG folders set, the program, once it has put
# a session key in the session's keyring, has not put the user's key there, and after it has ended
# the user's key file is as it was and nothing else was written into the user's data or cache
# folders. The keyring goes with the session, so a key moved into it would be lost for good. The
# user's desktop runs meanwhile (their keyring daemon and their own Tavro, in their runtime
# folder): the session never reaches it and leaves it as it was, and no process of the session is
# left once the script has returned.
#   check_headless_session_keeps_key.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$1
source_dir=$2
source "$(dirname "$0")/user_home.sh"
fail() { echo "check-headless-session: $*" >&2; exit 1; }

root=$(mktemp -d)
trap 'stop_user_desktop; rm -rf "$root"' EXIT
make_user_home
user_key=$(base64 -w0 "$root/user.key")

# Inside the session: the program runs until the session's keyring holds a session key (the front
# end's restore_session asks for it at start-up), then is ended; the key it put there is not the
# user's.
inner=$(cat <<'INNER'
set -u
"$1" &
program=$!
until key=$(secret-tool lookup service inc.qorv.tavro account session-store-key 2>/dev/null) &&
      [ -n "$key" ]; do
    kill -0 "$program" 2>/dev/null || { echo "the program ended before it had a session key" >&2; exit 1; }
    sleep 0.2
done
kill -TERM "$program"
wait "$program" || true
if [ "$key" = "$2" ]; then
    echo "the session's keyring holds the user's session key" >&2
    exit 1
fi
INNER
)
# A session of its own: no display, and no bus or folders of whoever runs the check.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME \
    -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$home" XDG_RUNTIME_DIR="$root/runtime" \
    "$source_dir/scripts/with-desktop-session.sh" bash -c "$inner" inner "$program" "$user_key" ||
    fail "the run inside the session failed"

check_no_process_left
check_user_home_untouched
echo "check-headless-session: the user's session key, data folders and desktop are as they were"
