#!/usr/bin/python3
"""Writes icons/overlay-badge.png: the 16 x 16 unread badge that the program compiles in.

The picture is a red disc with an anti-aliased white rim on a transparent square, given below as a
letter per pixel. The file is 8-bit RGBA (colour type 6), not interlaced, with one image-data chunk
whose rows all use filter type None, so its bytes follow from the pixels alone. The PNG is
committed; run this only after changing the picture, and commit what it writes.
"""
import os
import struct
import zlib

COLOURS = {
    ".": (0, 0, 0, 0),
    "R": (224, 36, 48, 255),
    "a": (255, 255, 255, 16),
    "b": (255, 255, 255, 80),
    "c": (255, 255, 255, 128),
    "d": (255, 255, 255, 159),
    "e": (255, 255, 255, 239),
    "p": (245, 187, 190, 255),
    "q": (240, 146, 152, 255),
    "s": (247, 200, 203, 255),
    "t": (228, 63, 74, 255),
}

ROWS = [
    "................",
    ".....abccba.....",
    "....cepqqpec....",
    "...dstRRRRtsd...",
    "..csRRRRRRRRsc..",
    ".aetRRRRRRRRtea.",
    ".bpRRRRRRRRRRpb.",
    ".cqRRRRRRRRRRqc.",
    ".cqRRRRRRRRRRqc.",
    ".bpRRRRRRRRRRpb.",
    ".aetRRRRRRRRtea.",
    "..csRRRRRRRRsc..",
    "...dstRRRRtsd...",
    "....cepqqpec....",
    ".....abccba.....",
    "................",
]


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def main():
    raw = b"".join(b"\x00" + bytes(v for letter in row for v in COLOURS[letter]) for row in ROWS)
    header = struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
           chunk(b"IEND", b""))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons",
                       "overlay-badge.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
