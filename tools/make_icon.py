#!/usr/bin/env python3
"""Draws the stubs' icon (a prompt on a tile) as 16, 32 and 48 pixel images in one .ico.

Each image is a 2-bit paletted PNG, the compact encoding that icon files allow for every size."""
import struct
import sys
import zlib

PALETTE = [(0, 0, 0), (38, 70, 120), (250, 200, 60), (235, 240, 245)]
TRANSPARENT, TILE, PROMPT, CURSOR = 0, 1, 2, 3


def pixel(x, y, size):
    """Colour index at (x, y), y counted from the top."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.18
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return TRANSPARENT
    stroke = 0.09
    # the chevron: two strokes meeting at (0.55, 0.45)
    for (x0, y0) in ((0.22, 0.2), (0.22, 0.7)):
        x1, y1 = 0.55, 0.45
        t = max(0.0, min(1.0, ((u - x0) * (x1 - x0) + (v - y0) * (y1 - y0)) /
                         ((x1 - x0) ** 2 + (y1 - y0) ** 2)))
        if (u - x0 - t * (x1 - x0)) ** 2 + (v - y0 - t * (y1 - y0)) ** 2 < stroke * stroke / 2:
            return PROMPT
    if 0.58 <= u <= 0.82 and 0.68 <= v <= 0.68 + stroke * 1.2:
        return CURSOR
    return TILE


def chunk(kind, data):
    """One PNG chunk: length, type, data and CRC."""
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def image(size):
    """A 2-bit paletted PNG of the icon at size pixels; index 0 is transparent."""
    raw = bytearray()
    for y in range(size):
        indices = [pixel(x, y, size) for x in range(size)]
        raw.append(0)  # no filter
        for i in range(0, size, 4):
            a, b, c, d = indices[i:i + 4]
            raw.append(a << 6 | b << 4 | c << 2 | d)
    header = struct.pack(">IIBBBBB", size, size, 2, 3, 0, 0, 0)
    palette = b"".join(struct.pack("BBB", *rgb) for rgb in PALETTE[:4])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette) +
            chunk(b"tRNS", b"\0") + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def main(out_path):
    """Writes the icon file with its three images."""
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        # The directory gives the images' true depth; PNG images carry their own palette.
        out += struct.pack("<BBBBHHII", size, size, 4, 0, 1, 2, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(out_path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
