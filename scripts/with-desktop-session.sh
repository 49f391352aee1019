#!/usr/bin/env bash
# Runs a command inside a private virtual display and a private D-Bus session, and stops both after it.
# CI has neither; a developer's own desktop session is never touched by the tests.
#
# The session has an unlocked keyring of its own where gnome-keyring is installed (the test command
# installs it), as a desktop has once its user has logged in: the program keeps its session key in
# the Secret Service, and a keyring that the bus started locked would put an unlock prompt on the
# display in front of the windows under test. Without gnome-keyring the session has no keyring, and
# the program keeps its key in a file of its data folder.
#
# Everything the session makes lives in a temporary folder that goes with it: the keyring's files,
# and the data, configuration and cache folders of the command (XDG_DATA_HOME, XDG_CONFIG_HOME,
# XDG_CACHE_HOME, whatever they were before; HOME stays). A keyring that is thrown away must never
# meet the user's own data: the program would move the session key it finds in the user's data
# folder into that keyring, and the key, and every session file sealed with it, would be lost with
# the keyring.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "with-desktop-session: xvfb-run and dbus-run-session are needed" \
         "(scripts/install-deps.sh headless)" >&2
    exit 2
fi

if [ "${1:-}" = "--inside" ]; then
    session_home=$2
    shift 2
    keyring=
    if command -v gnome-keyring-daemon >/dev/null; then
        # The daemon reads the login keyring's password from standard input: an empty line creates
        # the keyring and unlocks it.
        XDG_DATA_HOME="$session_home/keyring" gnome-keyring-daemon --foreground --unlock \
            --components=secrets < <(printf "\n") >/dev/null 2>&1 &
        keyring=$!
        # Until the keyring has the Secret Service's name: a loaded machine starts it slowly, and
        # tests that run before it would find no keyring. The deadline only keeps a broken daemon
        # from hanging the run, and says so.
        deadline=$((SECONDS + 120))
        until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
            if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$keyring" 2>/dev/null; then
                echo "with-desktop-session: gnome-keyring-daemon did not take the Secret Service" >&2
                kill "$keyring" 2>/dev/null || true
                exit 2
            fi
            sleep 0.1
        done
    fi
    status=0
    "$@" || status=$?
    if [ -n "$keyring" ]; then
        kill "$keyring" 2>/dev/null || true
        wait "$keyring" 2>/dev/null || true
    fi
    exit "$status"
fi

unset DBUS_SESSION_BUS_ADDRESS
# Made and removed out here, once the display and the bus have ended. A program's web processes may
# outlive it for a moment, finishing what they write into its cache folder: the folder goes once
# no process with the session's folders in its environment is left (a minute at most).
session_home=$(mktemp -d)
remove_session_home() {
    # This shell's own children (the look below among them) no longer carry the folders.
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
    local deadline=$((SECONDS + 60))
    while grep -qlsF "$session_home" /proc/[0-9]*/environ && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
    rm -rf "$session_home" 2>/dev/null || true
}
trap remove_session_home EXIT
# A signal ends this shell through its exit, and so through the removal, once the session has ended.
trap 'exit 130' INT
trap 'exit 143' TERM
for folder in keyring data config cache; do mkdir -m 0700 "$session_home/$folder"; done
# For the display, the bus and the services it starts as well as for the command.
export XDG_DATA_HOME="$session_home/data" XDG_CONFIG_HOME="$session_home/config" \
       XDG_CACHE_HOME="$session_home/cache"
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inside "$session_home" "$@" || status=$?
exit "$status"
