# A user's home as the headless checks start from, sourced by them: under $root, a home whose
# default data folder holds a session key (and a copy of that key beside it), no XDG folders, and a
# private runtime folder. Sets `home` and `data`.
#   make_user_home; ...; check_user_home_untouched
make_user_home() {
    home="$root/home"
    data="$home/.local/share/inc.qorv.tavro"
    mkdir -p "$data" "$root/runtime"
    chmod 0700 "$root/runtime"
    head -c 32 /dev/urandom > "$data/session.key"
    chmod 0600 "$data/session.key"
    cp "$data/session.key" "$root/user.key"
}

# Fails (through the sourcing check's `fail`) when the user's key file is gone or changed, or when
# anything else was written into the home.
check_user_home_untouched() {
    cmp -s "$data/session.key" "$root/user.key" || fail "the user's session.key is gone or changed"
    local written
    written=$(cd "$home" && find . -mindepth 1 ! -path ./.local ! -path ./.local/share \
              ! -path ./.local/share/inc.qorv.tavro ! -path ./.local/share/inc.qorv.tavro/session.key)
    [ -z "$written" ] || fail "the run wrote into the user's home:
$written"
}
