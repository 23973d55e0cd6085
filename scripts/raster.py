"""Shared by the image generators: shapes are described by a colour function over the square
(-0.5..0.5)², which is supersampled per pixel, so every size is drawn sharply."""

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
