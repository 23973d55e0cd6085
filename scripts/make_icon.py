#!/usr/bin/env python3
"""Draws the MovraDNS icon (a white globe on a blue rounded square) and writes it as a
Windows .ico with nine sizes from 16 to 256 pixels, each stored as PNG.

Usage: make_icon.py OUT.ico [PREVIEW.png]
The drawing is described by signed distances below, so every size is rendered sharply
instead of being scaled from one bitmap."""

import math
import sys

from raster import ico, png, supersample

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
TOP = (0x1E, 0x88, 0xE5)
BOTTOM = (0x0D, 0x47, 0xA1)
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_square(x, y, half=0.47, radius=0.16):
    qx, qy = abs(x) - (half - radius), abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ellipse_ring(x, y, rx, ry, width):
    # Approximate distance to an ellipse outline, good enough for thin strokes.
    k = math.hypot(x / rx, y / ry)
    if k == 0:
        return min(rx, ry)
    grad = math.hypot(x / (rx * rx), y / (ry * ry))
    return abs((k - 1.0) * k / grad) - width / 2


def globe(x, y):
    r = 0.30
    w = 0.055
    d = ellipse_ring(x, y, r, r, w)
    d = min(d, ellipse_ring(x, y, r * 0.42, r, w * 0.8))
    inside = math.hypot(x, y) <= r
    if inside:
        d = min(d, abs(y) - w * 0.4)
        d = min(d, max(abs(y - r * 0.5) - w * 0.35, math.hypot(x, y) - r))
        d = min(d, max(abs(y + r * 0.5) - w * 0.35, math.hypot(x, y) - r))
    return d


def color_at(x, y):
    if rounded_square(x, y) > 0:
        return None
    if globe(x, y) <= 0:
        return WHITE
    t = y + 0.5
    return [TOP[i] * (1 - t) + BOTTOM[i] * t for i in range(3)]


def render(size):
    return supersample(size, color_at, 4 if size < 128 else 2)


def main():
    images = [(s, png(s, render(s))) for s in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(images[-1][1])


if __name__ == "__main__":
    main()
