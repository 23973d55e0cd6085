#!/usr/bin/env python3
"""Draws the MovraDNS program icon, the same emblem as the control panel's logo and favicon
(scripts/raster.py's emblem), and writes it as a Windows .ico with nine sizes from 16 to 256
pixels, each stored as PNG.

Usage: make_icon.py OUT.ico [PREVIEW.png]
The emblem is described by signed distances, so every size is rendered sharply instead of
being scaled from one bitmap."""

import sys

from raster import emblem, ico, png, supersample

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]


def render(size):
    return supersample(size, lambda x, y: emblem(x, y, size), 4 if size < 128 else 2)


def main():
    images = [(s, png(s, render(s))) for s in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(images[-1][1])


if __name__ == "__main__":
    main()
