#!/usr/bin/env python3
"""Draws the MovraDNS emblem (scripts/raster.py's emblem: a blue-to-magenta hexagon holding a
white hub with three spokes to outer nodes) and writes src/web/logo.png (68 px, shown at 34 px)
and src/web/favicon.ico (16, 32 and 48 px, each stored as PNG).

Usage: make_web_images.py [WEB_DIR]   (default: src/web next to this script's folder)
Like make_icon.py, the shapes are signed distances, so every size is rendered sharply
instead of being scaled from one bitmap. Pure Python (scripts/raster.py)."""

import os
import sys

from raster import emblem, ico, png, supersample

LOGO_SIZE = 68
ICO_SIZES = [16, 32, 48]


def render(size):
    return supersample(size, lambda x, y: emblem(x, y, size))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    web = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "web")
    with open(os.path.join(web, "logo.png"), "wb") as f:
        f.write(png(LOGO_SIZE, render(LOGO_SIZE)))
    with open(os.path.join(web, "favicon.ico"), "wb") as f:
        f.write(ico([(s, png(s, render(s))) for s in ICO_SIZES]))


if __name__ == "__main__":
    main()
