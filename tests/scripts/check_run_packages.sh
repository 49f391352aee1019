#!/usr/bin/env bash
# The run command installs what building and running the program needs and nothing of the test
# command's: every call of scripts/install-deps.sh in scripts/run.sh, listed, holds the build tools
# and the program's libraries, and none of the test tools or of the desktop services the tests talk
# to (which would become D-Bus-activatable on the user's own desktop); the test command's list
# still holds each of them.
#   check_run_packages.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fail() { echo "check-run-packages: $*" >&2; exit 1; }

test_tools=(clang-16 libclang-rt-16-dev clang-format lld libgtest-dev libgmock-dev libbenchmark-dev
            webkit2gtk-driver python3-selenium stress-ng strace weston xdotool imagemagick x11-apps
            minisign dunst gnome-keyring libsecret-tools libnotify-bin at-spi2-core nodejs)
needed=(cmake g++ ninja-build libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libcurl4-openssl-dev)

holds() { grep -qxF "$2" <<<"$1"; }

# Its calls: the lines that are not comments.
calls=$(grep -v '^[[:space:]]*#' "$source_dir/scripts/run.sh" |
        grep -oE 'scripts/install-deps\.sh( +[a-z]+)*') ||
    fail "scripts/run.sh does not call scripts/install-deps.sh"
while read -r _ sets; do
    [ -n "$sets" ] || fail "scripts/run.sh installs every set (scripts/install-deps.sh with none named)"
    # shellcheck disable=SC2086 # the set names, one a word
    listed=$("$source_dir/scripts/install-deps.sh" --list $sets)
    for package in "${needed[@]}"; do
        holds "$listed" "$package" || fail "scripts/install-deps.sh $sets lacks $package"
    done
    for tool in "${test_tools[@]}"; do
        ! holds "$listed" "$tool" || fail "scripts/install-deps.sh $sets, which scripts/run.sh calls, installs the test tool $tool"
    done
done <<<"$calls"
test_list=$("$source_dir/scripts/install-deps.sh" --list test)
for tool in "${test_tools[@]}"; do
    holds "$test_list" "$tool" || fail "the test command's list lacks $tool"
done
echo "check-run-packages: the run command's packages hold no test tool"
