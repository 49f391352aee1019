#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the program and the tests need.
# Idempotent: when everything is present it changes nothing and does not touch the network.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config ccache clang-format lld
    # the fuzz build (scripts/fuzz.sh) and the test command's look for dropped awaited results
    # (scripts/check-awaited-results.sh): Debian's default clang cannot read libstdc++ 12's <expected>
    clang-16 libclang-rt-16-dev
    # libraries
    libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsecret-1-dev
    libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libpsl-dev nlohmann-json3-dev libzip-dev
    libbrotli-dev libsqlite3-dev libssl-dev libpng-dev libicu-dev
    # tests and benchmarks (nghttp2: the test HTTPS server's HTTP/2)
    libgtest-dev libgmock-dev libbenchmark-dev libnghttp2-dev
    xvfb xauth dbus dbus-x11 webkit2gtk-driver gnome-keyring libsecret-tools dunst libnotify-bin
    python3-gi gir1.2-glib-2.0
    minisign attr python3-selenium imagemagick x11-apps xdotool brotli curl openssl iproute2 util-linux
    # the end-to-end scenarios under Wayland: the compositor, and the accessibility bus through
    # which they click a window's own close button
    weston at-spi2-core python3-gi gir1.2-atspi-2.0
    # the test command under full load (every core busy), as it must pass
    stress-ng
    # the order of the bundle store's system calls, seen by its tests
    strace
    # the install check (desktop entry, AppStream) and the Debian package (cpack -G DEB)
    desktop-file-utils appstream dpkg-dev
    # tools/render-icons.sh
    librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
# The differential URL test runs Node's own URL; any node >= 18 on PATH serves.
if ! command -v node >/dev/null 2>&1; then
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
