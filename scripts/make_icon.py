#!/usr/bin/env python3
"""Draws the MovraDNS icon (a white globe on a blue rounded square) and writes it as a
Windows .ico with nine sizes from 16 to 256 pixels, each stored as PNG.

Usage: make_icon.py OUT.ico [PREVIEW.png]
The drawing is described by signed distances below, so every size is rendered sharply
instead of being scaled from one bitmap."""

import math
import struct
import sys
import zlib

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


def render(size):
    ss = 4 if size < 128 else 2
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size - 0.5
                    y = (py + (sy + 0.5) / ss) / size - 0.5
                    if rounded_square(x, y) > 0:
                        continue
                    t = y + 0.5
                    color = [TOP[i] * (1 - t) + BOTTOM[i] * t for i in range(3)]
                    if globe(x, y) <= 0:
                        color = list(WHITE)
                    for i in range(3):
                        acc[i] += color[i]
                    acc[3] += 1
            n = ss * ss
            if acc[3] == 0:
                row += bytes(4)
            else:
                row += bytes([round(acc[i] / acc[3]) for i in range(3)] + [round(255 * acc[3] / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    images = [(s, png(s, render(s))) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(images[-1][1])


if __name__ == "__main__":
    main()
