#!/usr/bin/env python3
"""Draws the small images of the web administration (httpdocs/gfx/).

Run from the repository root: python3 tools/draw_web_images.py
Only the standard library is used; every image is computed here, shape by
shape, with 4x4 supersampling for smooth edges.
"""
import os
import struct
import zlib

SS = 4  # samples per pixel along each axis


def png(path, width, height, pixel):
    """Writes an RGBA PNG; pixel(x, y) gives (r, g, b, a) for the pixel's
    sample point (x, y in pixel units, fractional)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type: none
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = pixel(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            rows.extend(bytes(rgb + [int(round(alpha * 255))]))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


CLEAR = (0, 0, 0, 0.0)


def lamp(fill, ring, symbol):
    """A round lamp of 20x20 pixels with a white symbol inside."""
    cx = cy = 10.0

    def pixel(x, y):
        d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
        if d > 9.5:
            return CLEAR
        if symbol(x - cx, y - cy):
            return (255, 255, 255, 1.0)
        if d > 8.2:
            return ring + (1.0,)
        # a soft highlight towards the upper left
        shade = max(0.0, 1.0 - ((x - 7) ** 2 + (y - 6) ** 2) ** 0.5 / 9.0) * 0.35
        return tuple(int(c + (255 - c) * shade) for c in fill) + (1.0,)

    return pixel


def stop_symbol(dx, dy):
    return abs(dx) <= 3.2 and abs(dy) <= 3.2


def play_symbol(dx, dy):
    # a triangle pointing right: left edge at -2.8, tip at +4.2
    if dx < -2.8 or dx > 4.2:
        return False
    half = 4.0 * (4.2 - dx) / 7.0
    return abs(dy) <= half


def logo(x, y):
    """A dark rounded square with five level bars."""
    size, radius = 32.0, 7.0
    qx = min(x, size - x)
    qy = min(y, size - y)
    if qx < radius and qy < radius and ((radius - qx) ** 2 + (radius - qy) ** 2) ** 0.5 > radius:
        return CLEAR
    heights = [8, 16, 22, 14, 6]
    for i, h in enumerate(heights):
        left = 5.0 + i * 4.6
        if left <= x <= left + 3.0 and 16 - h / 2 <= y <= 16 + h / 2:
            return (120, 220, 170, 1.0)
    return (28, 52, 84, 1.0)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "httpdocs", "gfx")
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, "server-run.png"), 20, 20, lamp((46, 160, 67), (24, 110, 44), stop_symbol))
    png(os.path.join(out, "server-stop.png"), 20, 20, lamp((150, 156, 164), (104, 110, 118), play_symbol))
    png(os.path.join(out, "logo.png"), 32, 32, logo)


if __name__ == "__main__":
    main()
