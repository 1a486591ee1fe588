#!/usr/bin/env python3
"""Draws the icons that the built-in DALI templates show, as small RGBA PNG
files named by icon UUID without dashes. The PNG files beside this script are
its output and are built into the core daemon; run it again after a change:
    python3 core/internal/embedded/icons/draw_icons.py
Only the standard library is used, so the output is the same everywhere."""

import math
import os
import struct
import zlib

SIZE = 48
SCALE = 4  # supersampling per axis, for smooth edges

GREY = (120, 120, 120)
LIGHT_GREY = (200, 200, 200)
WHITE = (255, 255, 255)
RED = (211, 47, 47)
GREEN = (56, 142, 60)
BLUE = (30, 136, 229)
BASE = (97, 97, 97)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def capsule(x0, y0, x1, y1, r):
    """A segment from (x0, y0) to (x1, y1) drawn with half-width r."""
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= r * r

    return inside


def ring(cx, cy, r, width):
    return lambda x, y: (r - width) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def render(layers):
    """layers: (shape, colour) painted in order; returns RGBA rows."""
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SCALE):
                for sx in range(SCALE):
                    x = px + (sx + 0.5) / SCALE
                    y = py + (sy + 0.5) / SCALE
                    colour = None
                    for shape, c in layers:
                        if shape(x, y):
                            colour = c
                    if colour is not None:
                        for i in range(3):
                            acc[i] += colour[i]
                        acc[3] += 1
            n = SCALE * SCALE
            if acc[3] == 0:
                row += bytes((0, 0, 0, 0))
            else:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(255 * acc[3] / n)))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bulb(glass, rays=False):
    layers = [(circle(24, 20, 13), glass), (ring(24, 20, 13, 1.5), GREY),
              (rect(18, 33, 30, 36), BASE), (rect(19, 38, 29, 40), BASE),
              (rect(21, 42, 27, 44), BASE)]
    if rays:
        for angle in (-150, -110, -70, -30, 10, 190):
            a = math.radians(angle)
            layers.append((capsule(24 + 15.5 * math.cos(a), 20 + 15.5 * math.sin(a),
                                   24 + 19 * math.cos(a), 20 + 19 * math.sin(a), 1.2), glass))
    return layers


ICONS = {
    # state -2 of every template: a red disc with a white cross
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a01": [
        (circle(24, 24, 21), RED), (capsule(16, 16, 32, 32, 2.5), WHITE),
        (capsule(32, 16, 16, 32, 2.5), WHITE)],
    # state -1: a grey disc with a white bar, nothing heard from the device
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a02": [
        (circle(24, 24, 21), GREY), (capsule(14, 24, 34, 24, 3), WHITE)],
    # light off (state 0, the Off button): an unlit bulb
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a03": bulb(LIGHT_GREY),
    # light on (full level, the On button): a lit bulb with rays
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a04": bulb((255, 179, 0), rays=True),
    # the Toggle button: a switch, knob to the right
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a05": [
        (capsule(13, 24, 35, 24, 10), BLUE), (circle(35, 24, 7.5), WHITE)],
    # the Level slider: four rising bars
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a06": [
        (rect(6, 32, 13, 42), BLUE), (rect(16, 24, 23, 42), BLUE),
        (rect(26, 16, 33, 42), BLUE), (rect(36, 6, 43, 42), BLUE)],
    # the scene buttons: four tiles
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a07": [
        (rect(6, 6, 22, 22), BLUE), (rect(26, 6, 42, 22), (100, 181, 246)),
        (rect(6, 26, 22, 42), (100, 181, 246)), (rect(26, 26, 42, 42), BLUE)],
    # the scene controller's state 0: a green disc with a white tick
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a08": [
        (circle(24, 24, 21), GREEN), (capsule(14, 25, 21, 32, 2.5), WHITE),
        (capsule(21, 32, 34, 17, 2.5), WHITE)],
    # dimmed light, from low to high
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a09": bulb((255, 236, 179)),
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a0a": bulb((255, 213, 79)),
    "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a0b": bulb((255, 193, 7)),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for uuid, layers in ICONS.items():
        with open(os.path.join(here, uuid.replace("-", "") + ".png"), "wb") as f:
            f.write(png(render(layers)))


if __name__ == "__main__":
    main()
