#!/usr/bin/env bash
# Renders icons/tavro.svg into the PNGs of icons/, one per size a Linux desktop asks for
# (icons/<n>x<n>.png). The PNGs are committed, so the build never needs the renderer: run this after
# changing the drawing and commit what it writes.
#
# Needs rsvg-convert (Debian package librsvg2-bin, installed by scripts/install-deps.sh). Its output is
# 8-bit RGBA (colour type 6) with the rounded corners transparent, which the program's embedded window
# icon relies on; a rendering of another colour type is refused.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source_svg="$root/icons/tavro.svg"
sizes=(16 24 32 48 64 128 256 512)

if ! command -v rsvg-convert >/dev/null 2>&1; then
    echo "render-icons: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
    exit 1
fi

# Byte 25 of a PNG is the colour type of its header chunk; 6 is RGBA.
colour_type() {
    od -An -tu1 -j25 -N1 "$1" | tr -d ' '
}

for size in "${sizes[@]}"; do
    out="$root/icons/${size}x${size}.png"
    rsvg-convert --width "$size" --height "$size" --output "$out.tmp" "$source_svg"
    if [ "$(colour_type "$out.tmp")" != 6 ]; then
        rm -f "$out.tmp"
        echo "render-icons: ${size}x${size}.png is not RGBA" >&2
        exit 1
    fi
    mv "$out.tmp" "$out"
    echo "render-icons: icons/${size}x${size}.png"
done
