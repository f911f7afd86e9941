#!/usr/bin/env python3
"""Draws miramend's icon and writes it as a Windows .ico file.

    make-icon.py OUT.ico

A rack unit (a grey box with a row of outlets) on a blue tile with a green
"back to life" mark, at 16, 32 and 48 pixels, 32-bit colour with alpha.
Drawn here rather than committed so the source holds no opaque binary.
"""
import struct
import sys


def pixel(size, x, y):
    """Colour (B, G, R, A) of pixel (x, y), y from the top, on a size x size tile."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    # Rounded tile: outside the corner radius is transparent.
    r = 0.18
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # The unit: a light grey box across the middle with dark outlets.
    if 0.12 <= u <= 0.88 and 0.30 <= v <= 0.62:
        if 0.40 <= v <= 0.52 and any(a <= u <= a + 0.1 for a in (0.20, 0.38, 0.56)):
            return (40, 40, 40, 255)
        return (215, 210, 205, 255)
    # The mark: a green bar under the unit, growing from the left.
    if 0.20 <= u <= 0.80 and 0.72 <= v <= 0.82:
        return (60, 180, 60, 255)
    return (160, 90, 20, 255)  # blue tile (BGR order)


def image(size):
    """One icon image: a BITMAPINFOHEADER, bottom-up BGRA rows, an AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        rows.append(b"".join(bytes(pixel(size, x, y)) for x in range(size)))
    # The alpha channel decides; the mask is all zero, each row padded to 4 bytes.
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + bytes(mask_row * size)


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
