#!/usr/bin/env python3
"""Draws the application icon: a blue shield holding a white cloud.

Writes velquin-<size>.png for every size the desktop and the tray use,
velquin.ico, the Windows icon (one 32x32 image stored as PNG), and
velquin.svg, the same shapes as outlines for the icon theme's scalable
size. Only the standard library is needed; each pixel averages 4x4 samples
of the shapes.

    agent/assets/draw-icon.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
ICO_SIZE = 32
SAMPLES = 4

TOP = (0x3B, 0x82, 0xF6)  # shield, top of the gradient
BOTTOM = (0x1D, 0x4E, 0xD8)  # shield, bottom of the gradient
RIM = (0x1E, 0x3A, 0x8A)
CLOUD = (0xFF, 0xFF, 0xFF)


def shield_half_width(y, shrink):
    """Half the shield's width at height y (0 at the top, 1 at the bottom)."""
    waist, point = 0.50, 0.94 - shrink
    half = 0.34 - shrink
    if y <= waist:
        return half
    if y >= point:
        return -1.0
    t = (y - waist) / (point - waist)
    return half * math.cos(t * math.pi / 2)


def in_shield(x, y, shrink=0.0):
    half = shield_half_width(y, shrink)
    dx = abs(x - 0.5)
    if dx > half:
        return False
    edge = 0.34 - shrink
    top = 0.16 + shrink - 0.08 * (1 - (dx / edge) ** 2)
    return y >= top


CIRCLES = ((0.40, 0.54, 0.105), (0.535, 0.47, 0.135), (0.645, 0.56, 0.085))


def in_cloud(x, y):
    for cx, cy, r in CIRCLES:
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
            return True
    # The flat base: a rectangle with rounded lower corners.
    x0, x1, y0, y1, r = 0.30, 0.73, 0.54, 0.66, 0.055
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    if y > y1 - r:
        for cx in (x0 + r, x1 - r):
            if (x < x0 + r and cx == x0 + r) or (x > x1 - r and cx == x1 - r):
                return (x - cx) ** 2 + (y - (y1 - r)) ** 2 <= r * r
    return True


def sample(x, y, rim):
    """Straight RGBA of one sample point."""
    if not in_shield(x, y):
        return None
    if not in_shield(x, y, rim):
        return RIM
    if in_cloud(x, y):
        return CLOUD
    t = min(max((y - 0.08) / 0.86, 0.0), 1.0)
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))


def draw(size):
    """Rows of RGBA bytes."""
    rim = max(0.035, 1.2 / size)  # at least about one pixel
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                y = (py + (sy + 0.5) / SAMPLES) / size
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    c = sample(x, y, rim)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(image, size):
    """An icon file holding one PNG image."""
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


def shield_outline(shrink, steps=48):
    """The shield's edge as points, clockwise from its top left corner."""
    edge = 0.34 - shrink
    left = []
    for i in range(steps + 1):  # the top, left to right
        x = 0.5 - edge + 2 * edge * i / steps
        dx = abs(x - 0.5)
        left.append((x, 0.16 + shrink - 0.08 * (1 - (dx / edge) ** 2)))
    waist, point = 0.50, 0.94 - shrink
    right = [(0.5 + edge, waist)]
    for i in range(1, steps + 1):  # the right side down to the point
        t = i / steps
        right.append((0.5 + edge * math.cos(t * math.pi / 2), waist + t * (point - waist)))
    down_left = [(1 - x, y) for x, y in reversed(right[:-1])]
    return left + right + down_left


def svg():
    def points(shrink):
        return " ".join("%.2f,%.2f" % (256 * x, 256 * y) for x, y in shield_outline(shrink))

    def hexc(c):
        return "#%02x%02x%02x" % c

    x0, x1, y0, y1, r = (256 * v for v in (0.30, 0.73, 0.54, 0.66, 0.055))
    base = ("M%.2f,%.2f H%.2f V%.2f A%.2f,%.2f 0 0 1 %.2f,%.2f H%.2f "
            "A%.2f,%.2f 0 0 1 %.2f,%.2f Z" %
            (x0, y0, x1, y1 - r, r, r, x1 - r, y1, x0 + r, r, r, x0, y1 - r))
    circles = "".join('<circle cx="%.2f" cy="%.2f" r="%.2f"/>' % (256 * cx, 256 * cy, 256 * cr)
                      for cx, cy, cr in CIRCLES)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" '
            'viewBox="0 0 256 256">\n'
            '<defs><linearGradient id="fill" x1="0" y1="20.48" x2="0" y2="240.64" '
            'gradientUnits="userSpaceOnUse"><stop offset="0" stop-color="%s"/>'
            '<stop offset="1" stop-color="%s"/></linearGradient></defs>\n'
            '<polygon fill="%s" points="%s"/>\n'
            '<polygon fill="url(#fill)" points="%s"/>\n'
            '<g fill="%s">%s<path d="%s"/></g>\n'
            '</svg>\n' % (hexc(TOP), hexc(BOTTOM), hexc(RIM), points(0.0), points(0.035),
                           hexc(CLOUD), circles, base))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        data = png(size, draw(size))
        with open(os.path.join(out, "velquin-%d.png" % size), "wb") as f:
            f.write(data)
        if size == ICO_SIZE:
            with open(os.path.join(out, "velquin.ico"), "wb") as f:
                f.write(ico(data, size))
    with open(os.path.join(out, "velquin.svg"), "w") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
