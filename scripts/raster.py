"""Shared by the image generators: shapes are described by a colour function over the square
(-0.5..0.5)², which is supersampled per pixel, so every size is drawn sharply."""

import math
import struct
import zlib


def supersample(size, color_at, ss=4):
    """Rows of RGBA pixels, top row first, alpha not premultiplied. color_at(x, y) gives an
    (r, g, b) colour or None where the shape is absent."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size - 0.5
                    y = (py + (sy + 0.5) / ss) / size - 0.5
                    c = color_at(x, y)
                    if c is None:
                        continue
                    for i in range(3):
                        acc[i] += c[i]
                    hits += 1
            if hits == 0:
                row += bytes(4)
            else:
                row += bytes([min(255, round(acc[i] / hits)) for i in range(3)]
                             + [round(255 * hits / (ss * ss))])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    """A PNG file of RGBA rows."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """A Windows .ico file of (size, PNG bytes) images; 256 is written as 0, as the format wants."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


# The MovraDNS emblem, shared by the panel's images and the program icon.
BLUE = (0x2B, 0x6E, 0xFF)
MAGENTA = (0xD6, 0x3A, 0xE6)
WHITE = (0xFF, 0xFF, 0xFF)


def hexagon(x, y, r, corner=0.0, pointy=True):
    """Signed distance to a regular hexagon with inradius r, corners rounded by corner."""
    if pointy:
        x, y = y, x
    kx, ky, kz = -0.866025404, 0.5, 0.577350269
    px, py = abs(x), abs(y)
    d = min(kx * px + ky * py, 0.0)
    px -= 2 * d * kx
    py -= 2 * d * ky
    r -= corner
    px -= max(-kz * r, min(px, kz * r))
    py -= r
    return math.hypot(px, py) * (1 if py > 0 else -1) - corner


def circle(x, y, r):
    return math.hypot(x, y) - r


def emblem(x, y, size):
    """The colour and opacity of one sample point (x, y in -0.5..0.5), or None outside."""
    if hexagon(x, y, 0.45, corner=0.07) > 0:
        return None
    # Diagonal gradient, top-left blue to bottom-right magenta.
    t = min(max((x + y) / 1.3 + 0.5, 0.0), 1.0)
    color = [BLUE[i] * (1 - t) + MAGENTA[i] * t for i in range(3)]
    # A soft lighter band along the upper edge gives the emblem some depth.
    glow = max(0.0, -y - 0.12) * 0.55
    color = [c + (255 - c) * glow for c in color]
    # Inner mark: a faint hexagonal ring behind a white hub with three spokes to outer nodes,
    # a resolver fanning out to its upstreams. The tiny favicon keeps a bolder, simpler mark.
    small = size < 24
    ring = abs(hexagon(x, y, 0.25, corner=0.03)) - 0.02
    if not small and ring <= 0:
        color = [c + (255 - c) * 0.28 for c in color]
    reach = 0.2 if not small else 0.19
    spoke_w = 0.035 if not small else 0.06
    node_r = 0.06 if not small else 0.085
    mark = circle(x, y, 0.085 if not small else 0.1)
    for k in range(3):
        a = math.radians(-90 + 120 * k)
        nx, ny = reach * math.cos(a), reach * math.sin(a)
        mark = min(mark, circle(x - nx, y - ny, node_r))
        # Distance to the segment from the hub to this node.
        h = max(0.0, min(1.0, (x * nx + y * ny) / (nx * nx + ny * ny)))
        mark = min(mark, math.hypot(x - nx * h, y - ny * h) - spoke_w / 2)
    if mark <= 0:
        color = list(WHITE)
    return color
