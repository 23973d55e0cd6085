#!/usr/bin/env python3
"""Draws the three notification-area icons of MovraDNS and writes them as Windows .ico files:
active.ico (a blue-to-magenta hexagon), passive.ico (a white hexagon) and warning.ico (the
coloured hexagon with an orange round badge bearing an exclamation mark at the lower right).

Each file holds six 32-bit images of 16, 20, 24, 32, 40 and 48 pixels in the classic BMP form
(BITMAPINFOHEADER, bottom-up BGRA pixels, then the 1-bit AND mask), 26054 bytes in all: the
form every version of the shell reads for small icons.

Usage: make_tray_icons.py OUT_DIR
The drawing is described by signed distances (negative inside), so every size is rendered
sharply instead of being scaled from one bitmap."""

import math
import os
import struct
import sys

from raster import supersample

SIZES = [16, 20, 24, 32, 40, 48]
BLUE = (0x1E, 0x6B, 0xF0)
MAGENTA = (0xD0, 0x2A, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)
OUTLINE = (0x5A, 0x63, 0x70)
ORANGE = (0xFF, 0x8A, 0x00)


def hexagon(x, y, r, rounding=0.0):
    """Distance to a hexagon with a vertex at the top and the bottom; r is the inner radius."""
    kx, ky, kz = -0.866025404, 0.5, 0.577350269
    px, py = abs(y), abs(x)  # swapped: the flat sides face left and right
    r -= rounding
    d = 2 * min(kx * px + ky * py, 0.0)
    px -= d * kx
    py -= d * ky
    cx = max(-kz * r, min(px, kz * r))
    qx, qy = px - cx, py - r
    return math.hypot(qx, qy) * (1 if qy > 0 else -1) - rounding


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def box(x, y, cx, cy, hw, hh):
    qx, qy = abs(x - cx) - hw, abs(y - cy) - hh
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0)


def gradient(x, y):
    t = max(0.0, min(1.0, (x + y) / 1.4 + 0.5))  # top left to bottom right
    return tuple(BLUE[i] * (1 - t) + MAGENTA[i] * t for i in range(3))


BADGE = (0.27, 0.27, 0.21)  # centre x, centre y, radius


def color_at(role, x, y):
    """The colour at (x, y) in [-0.5, 0.5]², or None where the icon is transparent."""
    if role == "warning":
        bx, by, br = BADGE
        if circle(x, y, bx, by, br) <= 0:
            bar = box(x, y, bx, by - 0.045, 0.028, 0.085)
            dot = circle(x, y, bx, by + 0.12, 0.032)
            return WHITE if min(bar, dot) <= 0 else ORANGE
        if circle(x, y, bx, by, br + 0.045) <= 0:
            return None  # a clear ring keeps the badge apart from the hexagon
    outer = hexagon(x, y, 0.42, 0.06)
    if outer > 0:
        return None
    if role == "passive":
        return OUTLINE if outer > -0.05 else WHITE
    # A light inner ring gives the coloured emblem some depth at the larger sizes.
    ring = abs(hexagon(x, y, 0.24, 0.03)) - 0.035
    base = gradient(x, y)
    if ring <= 0:
        return tuple(c * 0.35 + 255 * 0.65 for c in base)
    return base


def render(role, size):
    """Rows of BGRA pixels, top row first, alpha not premultiplied."""
    rows = supersample(size, lambda x, y: color_at(role, x, y))
    return [bytes(b for i in range(0, len(r), 4) for b in (r[i + 2], r[i + 1], r[i], r[i + 3]))
            for r in rows]


def bmp_image(size, rows):
    mask_stride = (size + 31) // 32 * 4
    pixels = b"".join(reversed(rows))  # bottom-up
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for px in range(size):
            if row[4 * px + 3] == 0:  # transparent where the old masks are read
                bits[px // 8] |= 0x80 >> (px % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + bytes(mask)


def ico(role):
    images = [(s, bmp_image(s, render(role, s))) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tray_icons.py OUT_DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    for role in ("active", "passive", "warning"):
        data = ico(role)
        path = os.path.join(sys.argv[1], role + ".ico")
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
