#!/usr/bin/env python3
"""Draws the stubs' icon (a prompt on a tile) as 16, 32 and 48 pixel 4-bit images in one .ico."""
import struct
import sys

PALETTE = [(0, 0, 0), (38, 70, 120), (250, 200, 60), (235, 240, 245)] + [(0, 0, 0)] * 12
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


def image(size):
    rows = []
    mask_rows = []
    for y in reversed(range(size)):  # bottom-up, as in a bitmap
        indices = [pixel(x, y, size) for x in range(size)]
        row = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        rows.append(row + b"\0" * (-len(row) % 4))
        bits = 0
        mask = bytearray()
        for x, index in enumerate(indices):
            bits = (bits << 1) | (index == TRANSPARENT)
            if x % 8 == 7:
                mask.append(bits)
                bits = 0
        mask_rows.append(bytes(mask) + b"\0" * (-len(mask) % 4))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    return header + palette + b"".join(rows) + b"".join(mask_rows)


def main(out_path):
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(out_path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
