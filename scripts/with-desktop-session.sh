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
# the display's authority file, and the data, configuration, cache and runtime folders of the
# command (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, whatever they were
# before; HOME stays). A keyring that is thrown away must never meet the user's own data: the
# program would move the session key it finds in the user's data folder into that keyring, and the
# key, and every session file sealed with it, would be lost with the keyring. Nor may the session
# meet the user's running desktop through the runtime folder: its keyring would take over the
# user's keyring's control socket there, and the program would find the user's own Tavro by its
# single-instance lock and hand its launch to it (or, with none running, take the lock itself and
# receive the user's launches and links).
#
# The session is every process whose environment names that folder: the display, the bus and the
# services it starts, the command and its children. Once the command has ended, those still
# finishing (a program's web processes writing into its cache folder) are given a minute, and
# whatever is left then is ended. INT, TERM or HUP (Ctrl+C, a `kill` of the script, the hang-up of a
# terminal that went away, which the display takes as a reset and the bus as a reload), sent to the
# script's own process, to its process inside the session or to its whole process group, ends the
# whole session at once: every process of it is asked to end and, after 10 s, killed. A further
# signal while it ends kills what is left at once. Either way the temporary folder goes last.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "with-desktop-session: xvfb-run and dbus-run-session are needed" \
         "(scripts/install-deps.sh headless)" >&2
    exit 2
fi

if [ "${1:-}" = "--inside" ]; then
    session_home=$2
    session_shell=$3
    shift 3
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
    # The command runs in the background and is waited for, so that a signal sent to this shell
    # alone is acted on at once (bash runs a trap only once its foreground command has returned):
    # it is passed to the script's first shell, which ends the whole session. The command keeps
    # the terminal's input and its own INT and QUIT, which bash would otherwise ignore there.
    trap 'kill -USR1 "$session_shell" 2>/dev/null; exit 143' INT TERM HUP
    ( trap - INT QUIT; exec "$@" ) 0<&0 &
    command=$!
    status=0
    wait "$command" || status=$?
    if [ -n "$keyring" ]; then
        kill "$keyring" 2>/dev/null || true
        wait "$keyring" 2>/dev/null || true
    fi
    exit "$status"
fi

# The session's display and bus alone: GTK would take a Wayland display named here before Xvfb's.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
# Made and removed out here, once the session has ended. The session's sockets live under it (the
# program's single-instance socket, the keyring's control socket), and a socket's path holds at most
# 107 bytes: under a long TMPDIR the folder is made in /tmp instead.
session_home=$(mktemp -d)
if [ "${#session_home}" -gt 64 ]; then
    rmdir "$session_home"
    session_home=$(mktemp -d -p /tmp)
fi
# The processes of the session, by their environment, into `pids`. This shell is not among them
# (its own is the one it started with). A process that ends while it is read only goes unlisted.
# Read with builtins alone: a Ctrl+C that comes while the session ends must reach this shell's
# trap, and bash acts on an INT that comes while it waits for a command only when that command
# died of it, which a look through grep in a subshell need not do (its list cut short besides).
session_processes() {
    pids=()
    local environ entries
    for environ in /proc/[0-9]*/environ; do
        mapfile -d '' -t entries 2>/dev/null < "$environ" || continue
        case "${entries[*]}" in *"$session_home/"*) pids+=("${environ//[^0-9]/}") ;; esac
    done
    return 0
}
pids=()
signalled=false
ending=false
hurried=false
# INT, TERM or HUP ends the session at once through this shell's exit; once it is ending, a further
# one only hurries it, so that nothing cuts the ending short and the folder is still removed. USR1
# comes from this script's shell inside the session, which passes on a signal sent to it alone.
on_signal() {
    if $ending; then
        hurried=true
        return
    fi
    ending=true
    signalled=true
    exit "$1"
}
end_session() {
    ending=true
    # Nothing failing ends the ending either (a sleep cut short by a Ctrl+C fails).
    set +e
    # This shell's own children (the sleeps below) no longer carry the folders.
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
    local deadline pid
    if ! $signalled; then
        deadline=$((SECONDS + 60))
        while ! $hurried && session_processes && [ "${#pids[@]}" -gt 0 ] &&
              [ "$SECONDS" -lt "$deadline" ]; do
            sleep 0.1
        done
    fi
    # What is left is asked to end, each process once (a second TERM would cut a program's own
    # ending short), and killed if it has not within 10 s, or at once when a signal hurries it.
    local -A asked=()
    deadline=$((SECONDS + 10))
    while session_processes; [ "${#pids[@]}" -gt 0 ]; do
        for pid in "${pids[@]}"; do
            if $hurried || [ "$SECONDS" -ge "$deadline" ]; then
                kill -KILL "$pid" 2>/dev/null || true
            elif [ -z "${asked[$pid]:-}" ]; then
                asked[$pid]=1
                kill -TERM "$pid" 2>/dev/null || true
            fi
        done
        sleep 0.1
    done
    # Out of a signal's reach: cut short, it would leave half the folder.
    (trap '' INT TERM HUP; exec rm -rf "$session_home") 2>/dev/null || true
}
trap end_session EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP
trap '$ending || on_signal 143' USR1
for folder in keyring data config cache runtime; do mkdir -m 0700 "$session_home/$folder"; done
# For the display, the bus and the services it starts as well as for the command.
export XDG_DATA_HOME="$session_home/data" XDG_CONFIG_HOME="$session_home/config" \
       XDG_CACHE_HOME="$session_home/cache" XDG_RUNTIME_DIR="$session_home/runtime"
# In the background and waited for, so that a trap runs as soon as its signal comes: with the
# session in the foreground, bash would hold it until xvfb-run returned, and a signal sent to this
# shell alone never reaches xvfb-run. The session keeps the terminal's input and its own INT and
# QUIT, which bash would otherwise ignore there (a Ctrl+C reaches the program as before).
( trap - INT QUIT; exec xvfb-run -a -f "$session_home/Xauthority" \
      -s "-screen 0 1280x800x24 -nolisten tcp" \
      dbus-run-session -- "$0" --inside "$session_home" "$$" "$@" ) 0<&0 &
session=$!
status=0
wait "$session" || status=$?
ending=true
exit "$status"
