#!/usr/bin/env python3
"""Draws the front panel's four 128x64 pictures as 8-bit grey PNG files: a
tree logo for each panel kind and a wordmark, outlined for the greyscale
panel and filled for the monochrome one. The PNG files beside this script are
its output and are built into the display agent; run it again after a change:
    python3 display/assets/images/draw_images.py
Only the standard library is used, so the output is the same everywhere."""

import os
import struct
import zlib

WIDTH, HEIGHT = 128, 64
SCALE = 4  # supersampling per axis, for smooth edges on the greyscale panel


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def capsule(x0, y0, x1, y1, r):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= r * r

    return inside


def ring(cx, cy, r, width):
    return lambda x, y: (r - width) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def render(layers, smooth):
    """layers: (shape, grey level) painted in order; returns grey rows."""
    scale = SCALE if smooth else 1
    rows = []
    for py in range(HEIGHT):
        row = bytearray()
        for px in range(WIDTH):
            total = 0.0
            for sy in range(scale):
                for sx in range(scale):
                    x = px + (sx + 0.5) / scale
                    y = py + (sy + 0.5) / scale
                    level = 0
                    for shape, grey in layers:
                        if shape(x, y):
                            level = grey
                    total += level
            row.append(round(total / (scale * scale)))
        rows.append(bytes(row))
    return rows


def write_png(path, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def tree():
    """A trunk with three branches, each ending in a round crown."""
    trunk = capsule(64, 60, 64, 30, 3.5)
    branches = union(capsule(64, 40, 46, 24, 2.5), capsule(64, 34, 82, 20, 2.5),
                     capsule(64, 30, 64, 14, 2.5))
    crowns = union(circle(44, 22, 9), circle(84, 18, 9), circle(64, 11, 9))
    ground = rect(40, 59, 88, 61)
    return union(trunk, branches, ground), crowns


def letters():
    """A zig-zag and a ring: the letters z and o."""
    zed = union(capsule(30, 20, 54, 20, 3), capsule(54, 20, 30, 44, 3), capsule(30, 44, 54, 44, 3))
    oh = ring(84, 32, 14, 6)
    return union(zed, oh)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    wood, crowns = tree()
    # Greyscale panel: a negative tree, grey crowns behind a white trunk.
    write_png(os.path.join(here, "zoTreeNeg.png"),
              render([(crowns, 140), (wood, 255)], smooth=True))
    # Monochrome panel: everything lit, no grey.
    write_png(os.path.join(here, "zoTreeMono.png"),
              render([(crowns, 255), (wood, 255)], smooth=False))
    outer = rect(4, 6, 123, 57)
    inner = rect(7, 9, 120, 54)
    word = letters()
    # Outlined: a white border and white letters on black.
    write_png(os.path.join(here, "zoEmpty.png"),
              render([(minus(outer, inner), 255), (word, 255)], smooth=True))
    # Filled: a white plate with the letters cut out.
    write_png(os.path.join(here, "zoFilled.png"),
              render([(outer, 255), (word, 0)], smooth=False))


if __name__ == "__main__":
    main()
