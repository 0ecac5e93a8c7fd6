#!/usr/bin/env python3
"""Turns an X window dump (xwd, true colour) into a PNG file.

    xwd-to-png.py SCREEN.xwd OUT.png [X Y WIDTH HEIGHT]

Only what Xvfb's screens give: a ZPixmap with red, green and blue masks.
"""
import struct
import sys
import zlib


def pixels(dump):
    """The dump's width, height and a function giving (r, g, b) at x, y."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    little, bits, line = fields[7] == 0, fields[11], fields[12]
    masks, colours = fields[14:17], fields[19]
    start, step = header_size + colours * 12, bits // 8

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift(m) for m in masks]

    def at(x, y):
        pos = start + y * line + x * step
        value = int.from_bytes(dump[pos:pos + step], "little" if little else "big")
        return bytes((value & m) >> s for m, s in zip(masks, shifts))

    return width, height, at


def png(width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(data, 9)) + chunk(b"IEND", b""))


def main():
    width, height, at = pixels(open(sys.argv[1], "rb").read())
    x0, y0, w, h = (int(v) for v in sys.argv[3:7]) if len(sys.argv) > 3 else (0, 0, width, height)
    rows = [b"".join(at(x, y) for x in range(x0, x0 + w)) for y in range(y0, y0 + h)]
    with open(sys.argv[2], "wb") as out:
        out.write(png(w, h, rows))


if __name__ == "__main__":
    main()
