#!/usr/bin/env python3
"""Draws the pointer pictures of the pointer overlays (64 x 64 RGBA, tip at the top left):
pointer-body.png, the arrow's dark body (edges smoothed by 4 x 4 samples), and
pointer-outline.png, the arrow's rim in pure opaque white (hard edges, so that every rim pixel
takes a partner's colour when the white is recoloured). Run it here to redraw them; the build
only embeds the files."""
import math
import struct
import zlib

SIDE = 64
SAMPLES = 4
ARROW = [(1, 1), (1, 49), (13, 38), (22, 58), (31, 54), (22, 35), (37, 35)]
RIM = 4.0
BODY = (40, 40, 40)


def inside(x, y):
    hit = False
    n = len(ARROW)
    for i in range(n):
        (x1, y1), (x2, y2) = ARROW[i], ARROW[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def edge_distance(x, y):
    best = float("inf")
    n = len(ARROW)
    for i in range(n):
        (x1, y1), (x2, y2) = ARROW[i], ARROW[(i + 1) % n]
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(x - x1 - t * dx, y - y1 - t * dy))
    return best


def body(x, y):
    return inside(x, y) and edge_distance(x, y) > RIM


def png(pixel):
    rows = []
    for y in range(SIDE):
        row = bytearray([0])  # filter: none
        for x in range(SIDE):
            row += bytes(pixel(x, y))
        rows.append(bytes(row))

    def chunk(kind, data):
        whole = kind + data
        return struct.pack(">I", len(data)) + whole + struct.pack(">I", zlib.crc32(whole))

    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", SIDE, SIDE, 8, 6, 0, 0, 0))
    out += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    out += chunk(b"IEND", b"")
    return out


def body_pixel(x, y):
    hits = sum(body(x + (i + 0.5) / SAMPLES, y + (j + 0.5) / SAMPLES)
               for i in range(SAMPLES) for j in range(SAMPLES))
    alpha = round(255 * hits / (SAMPLES * SAMPLES))
    return BODY + (alpha,) if alpha else (0, 0, 0, 0)


def rim_pixel(x, y):
    cx, cy = x + 0.5, y + 0.5
    rim = (inside(cx, cy) or edge_distance(cx, cy) < 0.75) and not body(cx, cy)
    return (255, 255, 255, 255) if rim else (0, 0, 0, 0)


def main():
    with open("pointer-body.png", "wb") as f:
        f.write(png(body_pixel))
    with open("pointer-outline.png", "wb") as f:
        f.write(png(rim_pixel))


if __name__ == "__main__":
    main()
