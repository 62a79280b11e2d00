#!/usr/bin/env python3
"""Draws the Ulvenor icon (a wolf-grey rounded tile with a light "U") into an
.ico file holding 16, 32, 48 and 256 pixel images."""
import struct
import sys


def pixel(size, x, y):
    """RGBA of one pixel, drawn analytically so every size is crisp."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    # Rounded tile.
    r = 0.18
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    if (dx * dx + dy * dy) ** 0.5 > r:
        return (0, 0, 0, 0)
    tile = (0x24, 0x2a, 0x36, 255)
    # The letter: two stems joined by a half ring.
    stroke = 0.11
    left, right, top, bottom = 0.30, 0.70, 0.22, 0.56
    cx, cy, radius = 0.5, bottom, (right - left) / 2
    in_stem = (abs(u - left) < stroke / 2 or abs(u - right) < stroke / 2) and top <= v <= bottom
    dist = ((u - cx) ** 2 + (v - cy) ** 2) ** 0.5
    in_ring = v >= bottom and abs(dist - radius) < stroke / 2
    if in_stem or in_ring:
        return (0x7c, 0xc4, 0xff, 255)
    return tile


def image(size):
    """A 32-bit DIB (bottom-up BGRA plus an AND mask) of one size."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)
    return header + b"".join(rows) + mask


def main(out):
    sizes = [16, 32, 48, 256]
    images = [image(s) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, blob in zip(sizes, images):
        dim = 0 if size == 256 else size
        data += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    with open(out, "wb") as f:
        f.write(data + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
