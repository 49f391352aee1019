#!/usr/bin/env bash
# Installs the Debian 12 packages that one use of this tree needs, and no others:
#
#   scripts/install-deps.sh run        building the program and running it (scripts/run.sh): the
#                                      build tools and the program's libraries
#   scripts/install-deps.sh headless   what a run without a display adds: a virtual display, a
#                                      private session bus, and GDK's Python binding for the
#                                      screenshot (scripts/run.sh on a machine without a display)
#   scripts/install-deps.sh test       the test command (scripts/test.sh), which needs all of the
#                                      above and its own tools: test frameworks, the WebDriver, the
#                                      desktop services the tests talk to (gnome-keyring, dunst),
#                                      Weston, the fuzz build's clang, the format check
#
# Several sets may be named at once (`run headless`); none names `test`, everything. `--list` before
# them prints their packages, one a line, and installs nothing. Idempotent: when everything is present it changes nothing and
# does not touch the network.
set -euo pipefail

run_packages=(
    # build
    cmake ninja-build g++ pkg-config ccache
    # the program's libraries
    libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsecret-1-dev
    libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libpsl-dev nlohmann-json3-dev libzip-dev
    libbrotli-dev libsqlite3-dev libssl-dev libpng-dev libicu-dev libnghttp2-dev
)
headless_packages=(
    # the virtual display (xvfb-run) and the private session bus (dbus-run-session)
    xvfb xauth dbus
    # the screenshot of the virtual display
    python3-gi gir1.2-gtk-3.0
)
test_packages=(
    # the format check, and the sanitized test build's linker
    clang-format lld
    # the fuzz build (scripts/fuzz.sh) and the test command's look for dropped awaited results
    # (scripts/check-awaited-results.sh): Debian's default clang cannot read libstdc++ 12's <expected>
    clang-16 libclang-rt-16-dev
    # tests and benchmarks (the test HTTPS server's HTTP/2 uses the program's nghttp2 headers)
    libgtest-dev libgmock-dev libbenchmark-dev
    dbus-x11 webkit2gtk-driver gnome-keyring libsecret-tools dunst libnotify-bin gir1.2-glib-2.0
    minisign attr python3-selenium imagemagick x11-apps xdotool brotli curl openssl iproute2 util-linux
    # the end-to-end scenarios under Wayland: the compositor, and the accessibility bus through
    # which they click a window's own close button
    weston at-spi2-core gir1.2-atspi-2.0
    # the test command under full load (every core busy), as it must pass
    stress-ng
    # the order of the bundle store's system calls, seen by its tests
    strace
    # the install check (desktop entry, AppStream) and the Debian package (cpack -G DEB)
    desktop-file-utils appstream dpkg-dev
    # tools/render-icons.sh
    librsvg2-bin
)

list=false
if [ "${1:-}" = "--list" ]; then
    list=true
    shift
fi
if [ $# -eq 0 ]; then set -- test; fi
packages=()
with_node=false
for set in "$@"; do
    case "$set" in
        run) packages+=("${run_packages[@]}") ;;
        headless) packages+=("${headless_packages[@]}") ;;
        test)
            packages+=("${run_packages[@]}" "${headless_packages[@]}" "${test_packages[@]}")
            # The differential URL test runs Node's own URL; any node >= 18 on PATH serves.
            with_node=true
            ;;
        *)
            echo "install-deps: no set named \"$set\" (run, headless, test)" >&2
            exit 2
            ;;
    esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if $list; then
    printf '%s\n' "${packages[@]}"
    if $with_node; then echo nodejs; fi
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if $with_node && ! command -v node >/dev/null 2>&1; then
    missing+=(nodejs)
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
