#!/usr/bin/env python3
"""Draws the toast's pictures and writes its ring: closex.png and closex-hover.png (the close
cross, plain and under the pointer), ZarnDesktopIcon.png (the screen shown on the sharing-ended
notice) and call1.wav (the ring of a screen-sharing request, looped while the toast is up).
Run it here to redo the files; the build only embeds them."""
import math
import struct
import wave
import zlib

SAMPLES = 4


def png(path, side, colour_at):
    """colour_at(x, y) -> (r, g, b, a) or None, sampled SAMPLES x SAMPLES times per pixel."""
    rows = []
    for y in range(side):
        row = bytearray([0])
        for x in range(side):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
                    if c is None:
                        continue
                    a = c[3] / 255.0
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if acc[3] > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def cross(side, colour, disc=None):
    margin = side * 0.28
    half_width = side * 0.07

    def at(x, y):
        a = segment_distance(x, y, margin, margin, side - margin, side - margin)
        b = segment_distance(x, y, side - margin, margin, margin, side - margin)
        if min(a, b) <= half_width:
            return colour
        if disc and math.hypot(x - side / 2, y - side / 2) <= side / 2:
            return disc
        return None

    return at


def rounded_box(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return math.hypot(x - cx, y - cy) <= radius


def desktop_icon(x, y):
    # A screen with a light frame and a blue picture, on a short stand.
    if rounded_box(x, y, 16, 22, 112, 90, 8):
        if rounded_box(x, y, 22, 28, 106, 84, 3):
            shade = int(150 + 60 * (y - 28) / 56)
            return (40, 110, shade, 255)
        return (235, 238, 242, 255)
    if 56 <= x <= 72 and 90 <= y <= 102:
        return (200, 205, 212, 255)
    if rounded_box(x, y, 40, 100, 88, 108, 3):
        return (235, 238, 242, 255)
    return None


def ring(path):
    rate = 22050
    tones = [(0.00, 0.18, 880.0), (0.22, 0.40, 1174.7), (0.60, 0.78, 880.0), (0.82, 1.00, 1174.7)]
    length = 1.6
    frames = bytearray()
    for i in range(int(rate * length)):
        t = i / rate
        value = 0.0
        for start, end, freq in tones:
            if start <= t < end:
                # Soft edges so the loop does not click.
                edge = min(t - start, end - t)
                envelope = min(1.0, edge / 0.015)
                value += envelope * math.sin(2 * math.pi * freq * (t - start))
        frames += struct.pack("<h", int(value * 0.4 * 32767))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    png("closex.png", 20, cross(20, (190, 196, 204, 255)))
    png("closex-hover.png", 20, cross(20, (255, 255, 255, 255), disc=(90, 100, 112, 255)))
    png("ZarnDesktopIcon.png", 128, desktop_icon)
    ring("call1.wav")


if __name__ == "__main__":
    main()
