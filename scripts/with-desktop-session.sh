#!/usr/bin/env bash
# Runs a command inside a private virtual display and a private D-Bus session, and stops both after it.
# CI has neither; a developer's own desktop session is never touched by the tests.
#
# The session has an unlocked keyring of its own, as a desktop has once its user has logged in: the
# program keeps its session key in the Secret Service, and a keyring that the bus started locked
# would put an unlock prompt on the display in front of the windows under test. Its files live in a
# temporary folder that goes with the session.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "with-desktop-session: xvfb-run and dbus-run-session are needed (scripts/install-deps.sh)" >&2
    exit 2
fi

if [ "${1:-}" = "--inside" ]; then
    shift
    keyring_home=$(mktemp -d)
    # The daemon reads the login keyring's password from standard input: an empty line creates the
    # keyring and unlocks it.
    XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --foreground --unlock \
        --components=secrets < <(printf "\n") >/dev/null 2>&1 &
    keyring=$!
    # Until the keyring has the Secret Service's name: a loaded machine starts it slowly, and tests
    # that run before it would find no keyring. The deadline only keeps a broken daemon from
    # hanging the run, and says so.
    deadline=$((SECONDS + 120))
    until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$keyring" 2>/dev/null; then
            echo "with-desktop-session: gnome-keyring-daemon did not take the Secret Service" >&2
            kill "$keyring" 2>/dev/null || true
            rm -rf "$keyring_home"
            exit 2
        fi
        sleep 0.1
    done
    status=0
    "$@" || status=$?
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    rm -rf "$keyring_home"
    exit "$status"
fi

unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- "$0" --inside "$@"
