#!/usr/bin/env python3
"""Draws the product mark and the word mark (white on transparent) as PNG files, and the
application icon (the mark on a dark rounded square) in the sizes the desktop wants.

Usage: scripts/draw-marks.py [OUT_DIR [ICON_DIR]]   (default web/assets and icons)

The shapes are plain polygons filled by scanline at 4x4 samples per pixel, so the
edges come out smooth without any imaging library.
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # samples per pixel along each axis


def fill(mask, w, h, poly):
    """Sets every sample inside `poly` (even-odd) in the w*SS x h*SS mask."""
    W, H = w * SS, h * SS
    pts = [(x * SS, y * SS) for x, y in poly]
    n = len(pts)
    for sy in range(H):
        yc = sy + 0.5
        xs = []
        for i in range(n):
            x0, y0 = pts[i]
            x1, y1 = pts[(i + 1) % n]
            if (y0 <= yc < y1) or (y1 <= yc < y0):
                xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
        xs.sort()
        row = sy * W
        for a, b in zip(xs[0::2], xs[1::2]):
            lo = max(0, math.ceil(a - 0.5))
            hi = min(W, math.ceil(b - 0.5))
            for sx in range(lo, hi):
                mask[row + sx] = 1


def render(w, h, fills, holes):
    W = w * SS
    solid = bytearray(W * h * SS)
    cut = bytearray(W * h * SS)
    for p in fills:
        fill(solid, w, h, p)
    for p in holes:
        fill(cut, w, h, p)
    alpha = bytearray(w * h)
    for y in range(h):
        for x in range(w):
            c = 0
            for dy in range(SS):
                base = (y * SS + dy) * W + x * SS
                for dx in range(SS):
                    c += solid[base + dx] and not cut[base + dx]
            alpha[y * w + x] = round(c * 255 / (SS * SS))
    return alpha


def write_png(path, w, h, alpha):
    write_rgba(path, w, h, [(255, 255, 255, a) for a in alpha])


def write_rgba(path, w, h, pixels):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw += bytes(pixels[y * w + x])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def arc(cx, cy, r, a0, a1, steps=24):
    return [(cx + r * math.cos(math.radians(a0 + (a1 - a0) * i / steps)),
             cy + r * math.sin(math.radians(a0 + (a1 - a0) * i / steps))) for i in range(steps + 1)]


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def mark():
    """A shield with a V cut through it."""
    w, h = 153, 160
    shield = [(6, 4), (147, 4), (147, 78)]
    shield += arc(76.5, 78, 70.5, 0, 90, 30)[1:]
    shield += arc(76.5, 78, 70.5, 90, 180, 30)[1:]
    # A sharper point at the bottom reads as a shield rather than a cup.
    shield = [(x, y if y < 120 else y + (y - 120) * 0.35) for x, y in shield]
    v = [(30, 30), (58, 30), (76.5, 94), (95, 30), (123, 30), (89, 128), (64, 128)]
    bar = rect(6, 16, 147, 20)
    return w, h, [shield], [v, bar]


def wordmark():
    """VARNEL in heavy slanted capitals."""
    s = 19  # stroke
    letters = []

    def V():
        return 72, [[(0, 0), (s + 2, 0), (36, 56), (70 - s, 0), (72, 0), (46, 80), (26, 80)]], []

    def A():
        return 74, [[(27, 0), (47, 0), (74, 80), (55, 80), (50.5, 66), (23.5, 66), (19, 80), (0, 80)]], \
            [[(28.5, 50), (45.5, 50), (37, 23)]]

    def R():
        bowl = [(0, 0), (38, 0)] + arc(38, 23, 23, -90, 90)[1:-1] + [(38, 46), (0, 46)]
        hole = [(s, 15), (36, 15)] + arc(36, 23, 8, -90, 90)[1:-1] + [(36, 31), (s, 31)]
        return 64, [rect(0, 0, s, 80), bowl, [(24, 42), (44, 42), (64, 80), (43, 80)]], [hole]

    def N():
        return 68, [rect(0, 0, s, 80), rect(68 - s, 0, 68, 80), [(0, 0), (21, 0), (68, 80), (47, 80)]], []

    def E():
        return 54, [rect(0, 0, s, 80), rect(0, 0, 54, 16), rect(0, 32, 47, 48), rect(0, 64, 54, 80)], []

    def L():
        return 52, [rect(0, 0, s, 80), rect(0, 64, 52, 80)], []

    for make in (V, A, R, N, E, L):
        letters.append(make())
    gap, slant, top = 9, 0.22, 8
    total = sum(lw for lw, _, _ in letters) + gap * (len(letters) - 1) + 80 * slant
    w, h = 460, 96
    x = (w - total) / 2
    fills, holes = [], []
    for lw, fs, hs in letters:
        def place(poly, ox=x):
            return [(ox + px + (80 - py) * slant, top + py) for px, py in poly]
        fills += [place(p) for p in fs]
        holes += [place(p) for p in hs]
        x += lw + gap
    return w, h, fills, holes


GROUND = (17, 15, 14)  # the dark look's page colour


def icon(size):
    """The mark, white, on a dark square with rounded corners, as RGBA pixels."""
    r = size * 0.22
    ground = arc(size - r, r, r, -90, 0) + arc(size - r, size - r, r, 0, 90) + \
        arc(r, size - r, r, 90, 180) + arc(r, r, r, 180, 270)
    mw, mh, fills, holes = mark()
    scale = size * 0.64 / mh
    ox, oy = (size - mw * scale) / 2, (size - mh * scale) / 2

    def place(poly):
        return [(ox + x * scale, oy + y * scale) for x, y in poly]

    back = render(size, size, [ground], [])
    front = render(size, size, [place(p) for p in fills], [place(p) for p in holes])
    pixels = []
    for b, f in zip(back, front):
        a = f / 255
        pixels.append(tuple(round(255 * a + c * (1 - a)) for c in GROUND) + (b,))
    return pixels


def main():
    root = os.path.join(os.path.dirname(__file__), "..")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "web", "assets")
    icons = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "icons")
    os.makedirs(out, exist_ok=True)
    os.makedirs(icons, exist_ok=True)
    for name, make in (("varnel-mark.png", mark), ("varnel-wordmark.png", wordmark)):
        w, h, fills, holes = make()
        write_png(os.path.join(out, name), w, h, render(w, h, fills, holes))
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        write_rgba(os.path.join(icons, name), size, size, icon(size))


if __name__ == "__main__":
    main()
