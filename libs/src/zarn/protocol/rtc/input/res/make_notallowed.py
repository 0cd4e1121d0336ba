#!/usr/bin/env python3
"""Draws notallowed.png: the badge the not-allowed pointer carries, a red ring crossed by a
diagonal bar on a transparent background (256 x 256 RGBA, edges smoothed by 4 x 4 samples).
Run it here to redraw the picture; the build only embeds the file."""
import math
import struct
import zlib

SIDE = 256
SAMPLES = 4
CENTRE = SIDE / 2
OUTER = 120.0
INNER = 92.0
BAR_HALF_WIDTH = 14.0
RED = (220, 30, 30)


def covered(x, y):
    dx, dy = x - CENTRE, y - CENTRE
    r = math.hypot(dx, dy)
    if INNER <= r <= OUTER:
        return True
    # The bar runs from the upper left to the lower right, inside the ring.
    return r < INNER and abs(dx - dy) / math.sqrt(2) <= BAR_HALF_WIDTH


def main():
    rows = []
    for y in range(SIDE):
        row = bytearray([0])  # filter: none
        for x in range(SIDE):
            hits = sum(covered(x + (i + 0.5) / SAMPLES, y + (j + 0.5) / SAMPLES)
                       for i in range(SAMPLES) for j in range(SAMPLES))
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            row += bytes(RED + (alpha,)) if alpha else bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIDE, SIDE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open("notallowed.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
