#!/usr/bin/env python3
"""Draws the fallback icons of the main window as PNG files (no imaging library needed), and the
program's icon for the desktop's icon theme (hicolor/: PNGs at the usual sizes and a scalable SVG
with the same shapes).

Each icon is a few filled shapes, rasterised with 4x4 supersampling. Run from this folder:
    python3 draw_icons.py
"""
import os
import struct
import zlib

SS = 4


def png(path, size, pixels):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            raw.extend(pixels[y * size + x])

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def render(size, shapes):
    """shapes: list of (inside(x, y) -> bool in unit coordinates, (r, g, b)), painted in order."""
    pixels = []
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / size
                    y = (py + (sy + 0.5) / SS) / size
                    colour = None
                    for inside, rgb in shapes:
                        if inside(x, y):
                            colour = rgb
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = SS * SS
            if acc[3]:
                pixels.append((int(acc[0] / acc[3]), int(acc[1] / acc[3]), int(acc[2] / acc[3]),
                               int(255 * acc[3] / n)))
            else:
                pixels.append((0, 0, 0, 0))
    return pixels


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 * r0 <= (x - cx) ** 2 + (y - cy) ** 2 <= r1 * r1


def poly(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def cross(cx, cy, half, thickness):
    """An X of two bars through (cx, cy), each reaching half along both axes."""
    def inside(x, y):
        dx, dy = x - cx, y - cy
        if abs(dx) > half or abs(dy) > half:
            return False
        return abs(dx - dy) <= thickness * 0.7071 or abs(dx + dy) <= thickness * 0.7071
    return inside


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


BLUE = (38, 110, 190)
DARK = (40, 48, 60)
WHITE = (250, 250, 250)
YELLOW = (236, 184, 60)
YELLOW_D = (200, 146, 30)
RED = (200, 60, 50)
GREEN = (60, 160, 90)

# The tray and window icon: a receiver dish catching three incoming lines. Kept as data so that
# the same shapes give both the PNGs and the SVG.
NORVALE = [
    ("circle", (0.5, 0.5, 0.47), BLUE),
    ("rect", (0.22, 0.28, 0.78, 0.36), WHITE),
    ("rect", (0.22, 0.46, 0.66, 0.54), WHITE),
    ("rect", (0.22, 0.64, 0.72, 0.72), WHITE),
]

# The name the desktop entry gives as its Icon (the desktop entry's own id).
APP_ID = "example.kelmora.Norvale"
THEME_SIZES = (16, 24, 32, 48, 64, 128, 256)


def shapes_of(spec):
    makers = {"circle": circle, "rect": rect}
    return [(makers[kind](*args), rgb) for kind, args, rgb in spec]


def svg(path, spec):
    unit = 256
    parts = []
    for kind, args, (r, g, b) in spec:
        fill = f"#{r:02x}{g:02x}{b:02x}"
        if kind == "circle":
            cx, cy, radius = (round(v * unit, 2) for v in args)
            parts.append(f'  <circle cx="{cx:g}" cy="{cy:g}" r="{radius:g}" fill="{fill}"/>')
        else:
            x0, y0, x1, y1 = (round(v * unit, 2) for v in args)
            parts.append(f'  <rect x="{x0:g}" y="{y0:g}" width="{round(x1 - x0, 2):g}" '
                         f'height="{round(y1 - y0, 2):g}" fill="{fill}"/>')
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{unit}" height="{unit}" '
                f'viewBox="0 0 {unit} {unit}">\n')
        f.write("\n".join(parts) + "\n</svg>\n")


ICONS = {
    "norvale": shapes_of(NORVALE),
    "folder32": [
        (poly([(0.06, 0.22), (0.40, 0.22), (0.46, 0.30), (0.94, 0.30), (0.94, 0.84), (0.06, 0.84)]), YELLOW_D),
        (poly([(0.06, 0.40), (0.94, 0.40), (0.94, 0.84), (0.06, 0.84)]), YELLOW),
    ],
    "feedback": [
        (poly([(0.08, 0.14), (0.92, 0.14), (0.92, 0.70), (0.42, 0.70), (0.20, 0.90), (0.24, 0.70),
               (0.08, 0.70)]), GREEN),
        (rect(0.20, 0.30, 0.80, 0.36), WHITE),
        (rect(0.20, 0.46, 0.64, 0.52), WHITE),
    ],
    "about": [
        (circle(0.5, 0.5, 0.44), BLUE),
        (circle(0.5, 0.28, 0.07), WHITE),
        (rect(0.44, 0.42, 0.56, 0.76), WHITE),
    ],
    "help": [
        (circle(0.5, 0.5, 0.44), BLUE),
        (minus(ring(0.5, 0.38, 0.10, 0.20), rect(0.0, 0.40, 0.5, 1.0)), WHITE),
        (rect(0.44, 0.50, 0.56, 0.62), WHITE),
        (circle(0.5, 0.74, 0.065), WHITE),
    ],
    "exit": [
        (rect(0.12, 0.10, 0.58, 0.90), DARK),
        (rect(0.18, 0.16, 0.52, 0.84), WHITE),
        (poly([(0.40, 0.44), (0.70, 0.44), (0.70, 0.30), (0.94, 0.50), (0.70, 0.70), (0.70, 0.56),
               (0.40, 0.56)]), RED),
    ],
    # The update notice's close button.
    "close": [
        (cross(0.5, 0.5, 0.30, 0.13), DARK),
    ],
}

if __name__ == "__main__":
    for name, shapes in ICONS.items():
        for size in (16, 32):
            png(f"{name}-{size}.png", size, render(size, shapes))
    for size in THEME_SIZES:
        folder = f"hicolor/{size}x{size}/apps"
        os.makedirs(folder, exist_ok=True)
        png(f"{folder}/{APP_ID}.png", size, render(size, ICONS["norvale"]))
    os.makedirs("hicolor/scalable/apps", exist_ok=True)
    svg(f"hicolor/scalable/apps/{APP_ID}.svg", NORVALE)
