#!/usr/bin/env bash
# Installs a build into a temporary prefix (its path holding a space, as a home folder may) and
# checks what a desktop finds there: the program, the desktop entry that registers the tavro: and
# inc.qorv.tavro: schemes with the installed path, the icons, the AppStream metadata, both files
# valid, and GIO naming Tavro the handler of both schemes for a session that reads that prefix.
# Then packs the build as a Debian package and checks that it holds the same files under /usr and
# its own beside them (the copyright file and the compressed changelog that Debian's policy asks
# for, the mark that the package manager updates this install), with the desktop entry naming
# /usr/bin/tavro, and that it depends on the libcurl the program loads at run time (which
# dpkg-shlibdeps cannot see), at the least version src/net/curl_library.h names. The installed and
# the packed program each export the nghttp2 stand-ins (cmake/check_stand_ins.sh).
#
# The build is installed by two users first, as the README's install allows: `sudo cmake --install`
# into a prefix of the machine's, then the build's owner installs it into their own prefix and packs
# it (the install and the package the check then looks at). Run as root, the check plays both: the
# first install runs as another user (uid 65534) that may write everywhere, as sudo may, so that
# what it leaves is that user's; the rest runs as root without the power to write where an owner
# may not (setpriv drops the capabilities that override file permissions), as the build's owner
# would. The first install leaves nothing in the build tree but its list of installed files, which
# the second keeps aside, and neither install's list is lost. Run as another user, the check has no
# second user to play, and installs once.
#   check_install.sh CMAKE BUILD_DIR
set -euo pipefail
cmake_command=$1
build=$2
cpack_command="$(dirname "$cmake_command")/cpack"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/my prefix"
fail() { echo "check-install: $*" >&2; exit 1; }

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
    with_file_powers=+dac_override,+dac_read_search,+fowner
    system_prefix="$root/system prefix"
    setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps="$with_file_powers" \
        --ambient-caps="$with_file_powers" \
        "$cmake_command" --install "$build" --prefix "$system_prefix" >/dev/null ||
        fail "the first install, as another user, failed"
    left=$(find "$build" -user 65534 ! -name 'install_manifest*')
    [ -z "$left" ] || fail "the first install left in the build tree what its owner may not write:
$left"
    first_list="$build/install_manifest.txt.$(stat -c %U "$build/install_manifest.txt")"
    as_owner=(setpriv --inh-caps=-all --bounding-set="${with_file_powers//+/-}")
fi
"${as_owner[@]}" "$cmake_command" --install "$build" --prefix "$prefix" >/dev/null ||
    fail "the install into '$prefix' failed"
if [ "${#as_owner[@]}" -gt 0 ]; then
    grep -qxF "$prefix/bin/tavro" "$build/install_manifest.txt" ||
        fail "install_manifest.txt does not list the last install"
    grep -qxF "$system_prefix/bin/tavro" "$first_list" ||
        fail "the first install's list was not kept as $first_list"
    rm -f "$first_list"
fi

entry="$prefix/share/applications/inc.qorv.tavro.desktop"
metainfo="$prefix/share/metainfo/inc.qorv.tavro.metainfo.xml"
for file in "$prefix/bin/tavro" "$entry" "$metainfo" \
            "$prefix/share/icons/hicolor/scalable/apps/inc.qorv.tavro.svg"; do
    [ -f "$file" ] || fail "missing $file"
done
for size in 16 24 32 48 64 128 256 512; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/inc.qorv.tavro.png"
    [ -f "$icon" ] || fail "missing $icon"
done
[ -x "$prefix/bin/tavro" ] || fail "the program is not executable"
# libcurl's HTTP/2 streams are heard only through the nghttp2 stand-ins the program exports itself.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
"$source_dir/cmake/check_stand_ins.sh" "$prefix/bin/tavro" ||
    fail "the installed program does not export the nghttp2 stand-ins"

grep -qxF "Exec=\"$prefix/bin/tavro\" %u" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
grep -qxF "MimeType=x-scheme-handler/tavro;x-scheme-handler/inc.qorv.tavro;" "$entry" || fail "MimeType"
grep -qxF "StartupNotify=true" "$entry" || fail "StartupNotify"
grep -qxF "StartupWMClass=tavro" "$entry" || fail "StartupWMClass"
desktop-file-validate "$entry"
if command -v appstreamcli >/dev/null 2>&1; then
    appstreamcli validate --no-net --pedantic "$metainfo" >/dev/null || appstreamcli validate --no-net "$metainfo"
fi

# A session with a home of its own and the prefix among its data folders.
mkdir -p "$root/home"
for scheme in tavro inc.qorv.tavro; do
    answer=$(env -i PATH=/usr/bin:/bin HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" \
             XDG_DATA_HOME="$root/home/.local/share" XDG_DATA_DIRS="$prefix/share:/usr/share" \
             gio mime "x-scheme-handler/$scheme" 2>&1)
    case "$answer" in
        *"Default application for"*"inc.qorv.tavro.desktop"*) ;;
        *) fail "GIO does not hand $scheme: links to Tavro: $answer" ;;
    esac
done
# The Debian package of the same install.
"${as_owner[@]}" "$cpack_command" --config "$build/CPackConfig.cmake" -G DEB -B "$root/package" \
    >/dev/null || fail "cpack failed"
package=$(ls "$root"/package/tavro_*.deb)
package_own="./share/doc/tavro/changelog.gz
./share/doc/tavro/copyright
./share/tavro/package-managed"
installed=$( (cd "$prefix" && find . -type f ! -name mimeinfo.cache ! -name icon-theme.cache;
              echo "$package_own") | sort)
packed=$(dpkg-deb -c "$package" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/|./|' | sort)
[ "$installed" = "$packed" ] || fail "the package does not hold the install's files and its own:
$(diff <(echo "$installed") <(echo "$packed"))"
mkdir "$root/unpacked"
dpkg-deb -x "$package" "$root/unpacked"
unpacked="$root/unpacked/usr"
grep -qxF 'Exec="/usr/bin/tavro" %u' "$unpacked/share/applications/inc.qorv.tavro.desktop" ||
    fail "the package's desktop entry does not name /usr/bin/tavro"
"$source_dir/cmake/check_stand_ins.sh" "$unpacked/bin/tavro" ||
    fail "the package's program does not export the nghttp2 stand-ins"
version=$(dpkg-deb -f "$package" Version)
head -n 1 "$unpacked/share/doc/tavro/copyright" |
    grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "the copyright file is not in Debian's machine-readable format"
changes=$(gzip -dc "$unpacked/share/doc/tavro/changelog.gz") ||
    fail "changelog.gz is not gzip"
dpkg-parsechangelog -l - -S Version <<<"$changes" | grep -qxF "$version" ||
    fail "the changelog's last entry is not the package's version $version"
least_libcurl=$(sed -n 's/.*kLeastLibcurlVersion = "\([0-9.]*\)".*/\1/p' "$source_dir/src/net/curl_library.h")
[ -n "$least_libcurl" ] || fail "src/net/curl_library.h names no least libcurl version"
depends=$(dpkg-deb -f "$package" Depends)
case ", $depends," in
    *", libcurl4 (>= $least_libcurl),"*) ;;
    *) fail "the package does not depend on libcurl4 (>= $least_libcurl): Depends: $depends" ;;
esac
echo "check-install: the install under '$prefix' registers Tavro; $(basename "$package") holds the same"
