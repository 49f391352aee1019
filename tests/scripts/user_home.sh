# A user's home as the headless checks start from, sourced by them: under $root, a home whose
# default data folder holds a session key (and a copy of that key beside it), no XDG folders, and a
# private runtime folder in which the user's desktop runs (user_desktop.py: their keyring daemon's
# control socket, their running Tavro's lock and socket). Sets `home`, `data` and `runtime`.
#   make_user_home; ...; check_user_home_untouched; ...; stop_user_desktop (in the exit trap)
user_home_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

make_user_home() {
    home="$root/home"
    data="$home/.local/share/inc.qorv.tavro"
    runtime="$root/runtime"
    mkdir -p "$data" "$runtime"
    chmod 0700 "$runtime"
    head -c 32 /dev/urandom > "$data/session.key"
    chmod 0600 "$data/session.key"
    cp "$data/session.key" "$root/user.key"
    : > "$root/desktop.out"
    /usr/bin/python3 "$user_home_scripts/user_desktop.py" "$runtime" "$root/contacts" \
        > "$root/desktop.out" 2>&1 &
    user_desktop=$!
    until grep -qx ready "$root/desktop.out"; do
        kill -0 "$user_desktop" 2>/dev/null ||
            fail "the user's desktop did not start: $(cat "$root/desktop.out")"
        sleep 0.1
    done
    runtime_before=$(runtime_listing)
}

stop_user_desktop() {
    if [ -n "${user_desktop:-}" ]; then
        kill "$user_desktop" 2>/dev/null || true
        wait "$user_desktop" 2>/dev/null || true
        user_desktop=
    fi
}

# Every name in the runtime folder with its inode, type and mode: a file replaced under the same
# name (a socket bound anew) shows as changed.
runtime_listing() {
    (cd "$runtime" && find . -printf '%p %i %y %m\n' | sort)
}

# Fails as soon as anything has connected to the user's keyring daemon or to their Tavro.
check_user_desktop_unreached() {
    [ ! -s "$root/contacts" ] ||
        fail "the run reached the user's desktop ($(sort "$root/contacts" | uniq -c | xargs))"
}

# Fails (through the sourcing check's `fail`) when the user's key file is gone or changed, when
# anything else was written into the home, or when the user's desktop was met: their runtime folder
# changed, their keyring or their Tavro contacted, or their Tavro no longer holding its lock.
check_user_home_untouched() {
    cmp -s "$data/session.key" "$root/user.key" || fail "the user's session.key is gone or changed"
    local written
    written=$(cd "$home" && find . -mindepth 1 ! -path ./.local ! -path ./.local/share \
              ! -path ./.local/share/inc.qorv.tavro ! -path ./.local/share/inc.qorv.tavro/session.key)
    [ -z "$written" ] || fail "the run wrote into the user's home:
$written"
    check_user_desktop_unreached
    local listing
    listing=$(runtime_listing)
    [ "$listing" = "$runtime_before" ] || fail "the run changed the user's runtime folder:
$(diff <(echo "$runtime_before") <(echo "$listing"))"
    kill -0 "$user_desktop" 2>/dev/null || fail "the user's desktop ended: $(cat "$root/desktop.out")"
    ! flock -n "$runtime/inc.qorv.tavro.lock" true || fail "the user's Tavro no longer holds its lock"
}

# Fails when a process of the run is left: one whose environment names the user's home (every
# process of the session carries it in HOME) or, given a process group, one of that group.
check_no_process_left() {
    local group=${1:-} left=() stat line fields pid
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        read -r line 2>/dev/null < "$stat" || continue
        # The fields after the command's name, which may itself hold spaces and parentheses:
        # state, parent, process group... One that has ended and waits to be reaped is not left.
        read -r -a fields <<<"${line##*) }"
        case "${fields[0]}" in Z | X) continue ;; esac
        if { [ -n "$group" ] && [ "${fields[2]}" = "$group" ]; } ||
           grep -qsF "$home" "/proc/$pid/environ"; then
            left+=("$pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)")
        fi
    done
    [ "${#left[@]}" -eq 0 ] || fail "processes of the run are left:
$(printf '%s\n' "${left[@]}")"
}
