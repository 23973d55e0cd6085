#!/usr/bin/env python3
"""Draws the control panel's emblem (a blue-to-magenta hexagon holding a white hub with three
spokes to outer nodes) and writes src/web/logo.png (68 px, shown at 34 px) and
src/web/favicon.ico (16, 32 and 48 px, each stored as PNG).

Usage: make_web_images.py [WEB_DIR]   (default: src/web next to this script's folder)
Like make_icon.py, the shapes are signed distances, so every size is rendered sharply
instead of being scaled from one bitmap. Pure Python (scripts/raster.py)."""

import math
import os
import sys

from raster import ico, png, supersample

LOGO_SIZE = 68
ICO_SIZES = [16, 32, 48]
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


def shade(x, y, size):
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


def render(size):
    return supersample(size, lambda x, y: shade(x, y, size))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    web = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "web")
    with open(os.path.join(web, "logo.png"), "wb") as f:
        f.write(png(LOGO_SIZE, render(LOGO_SIZE)))
    with open(os.path.join(web, "favicon.ico"), "wb") as f:
        f.write(ico([(s, png(s, render(s))) for s in ICO_SIZES]))


if __name__ == "__main__":
    main()
