#!/usr/bin/env python3
"""Draws the program's icons and the hand cursor and writes them as PNG files beside this script.

Pure Python (standard library only). Every icon is one vector drawing in a 0..1 square,
rendered at each size it is needed in with 4 x 4 supersampling into straight RGBA, so the
sizes stay alike. Run it again after changing a drawing; the output is deterministic.

    python3 make_icons.py [OUTPUT_FOLDER]

Files: ICON_<id>_<size>.png for the icons 103 (program), 111 (tray), 115 (tray, unread
posts), 113 (menu "Show") and 114 (menu "Exit"); CURSOR_119.png (32 x 32, hot spot at the
index finger's tip, see the shell's icon loader).
"""

import math
import os
import struct
import sys
import zlib

SUBSAMPLES = 4


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


# --- Shapes: each answers whether a point (unit coordinates) lies inside ------------------


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        nx = min(max(x, x0 + r), x1 - r)
        ny = min(max(y, y0 + r), y1 - r)
        return (x - nx) ** 2 + (y - ny) ** 2 <= r * r

    return inside


def ring_quarter(cx, cy, r0, r1):
    """The part of a ring right of and above its centre (the arcs of a feed symbol)."""

    def inside(x, y):
        if x < cx or y > cy:
            return False
        d = math.hypot(x - cx, y - cy)
        return r0 <= d <= r1

    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit

    return inside


def segment(ax, ay, bx, by, half_width):
    """A stroke with round caps."""

    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
        t = min(max(t, 0.0), 1.0)
        return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= half_width * half_width

    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


# --- Canvas ---------------------------------------------------------------------------------


class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]  # premultiplied

    def fill(self, shape, colour, alpha=1.0, box=(0.0, 0.0, 1.0, 1.0)):
        """Paints the shape; colour is an RGB tuple or a function of the unit point."""
        n = self.size
        x_from = max(0, int(box[0] * n) - 1)
        x_to = min(n, int(math.ceil(box[2] * n)) + 1)
        y_from = max(0, int(box[1] * n) - 1)
        y_to = min(n, int(math.ceil(box[3] * n)) + 1)
        step = 1.0 / SUBSAMPLES
        for py in range(y_from, y_to):
            for px in range(x_from, x_to):
                hits = 0
                for sy in range(SUBSAMPLES):
                    for sx in range(SUBSAMPLES):
                        if shape((px + (sx + 0.5) * step) / n, (py + (sy + 0.5) * step) / n):
                            hits += 1
                if not hits:
                    continue
                a = alpha * hits / (SUBSAMPLES * SUBSAMPLES)
                c = colour((px + 0.5) / n, (py + 0.5) / n) if callable(colour) else colour
                r, g, b, da = self.pixels[py][px]
                self.pixels[py][px] = (c[0] / 255 * a + r * (1 - a), c[1] / 255 * a + g * (1 - a),
                                       c[2] / 255 * a + b * (1 - a), a + da * (1 - a))

    def png(self):
        rows = bytearray()
        for row in self.pixels:
            rows.append(0)
            for r, g, b, a in row:
                if a <= 0:
                    rows += b"\0\0\0\0"
                    continue
                rows += bytes((min(255, round(r / a * 255)), min(255, round(g / a * 255)),
                               min(255, round(b / a * 255)), round(a * 255)))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
                chunk(b"IEND", b""))


def vertical(top, bottom, y0=0.0, y1=1.0):
    def colour(_x, y):
        t = min(max((y - y0) / (y1 - y0), 0.0), 1.0)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))

    return colour


# --- Drawings ---------------------------------------------------------------------------------

SKY_TOP = hex_colour("#5AA9E6")
SKY_BOTTOM = hex_colour("#1F5FA8")
EDGE = hex_colour("#17467E")
WHITE = (255, 255, 255)
BADGE = hex_colour("#F26B1D")
BADGE_EDGE = hex_colour("#B3410A")


def cloud(scale, dx, dy):
    """A cloud: three puffs on a flat base, in a box about 0.8 x 0.5 before scaling."""

    def p(x, y):
        return dx + x * scale, dy + y * scale

    cx1, cy1 = p(0.33, 0.55)
    cx2, cy2 = p(0.55, 0.42)
    cx3, cy3 = p(0.74, 0.58)
    bx0, by0 = p(0.16, 0.52)
    bx1, by1 = p(0.88, 0.76)
    return union(circle(cx1, cy1, 0.17 * scale), circle(cx2, cy2, 0.22 * scale), circle(cx3, cy3, 0.15 * scale),
                 rounded_rect(bx0, by0, bx1, by1, 0.12 * scale))


def feed_mark(canvas, cx, cy, unit, colour):
    """The feed symbol: a dot and two arcs, drawn from its lower-left point."""
    canvas.fill(circle(cx + unit * 0.9, cy - unit * 0.9, unit * 0.9), colour)
    canvas.fill(ring_quarter(cx, cy, unit * 2.6, unit * 3.9), colour)
    canvas.fill(ring_quarter(cx, cy, unit * 5.2, unit * 6.5), colour)


def draw_program(canvas):
    # A blue tile with a white cloud that carries the feed symbol.
    canvas.fill(rounded_rect(0.04, 0.04, 0.96, 0.96, 0.2), EDGE)
    canvas.fill(rounded_rect(0.08, 0.08, 0.92, 0.92, 0.17), vertical(SKY_TOP, SKY_BOTTOM))
    canvas.fill(cloud(1.0, 0.0, -0.04), WHITE)
    feed_mark(canvas, 0.36, 0.68, 0.045, hex_colour("#F28C28"))


def draw_tray(canvas, unread):
    # The cloud alone fills the small square best; the unread form adds an orange badge.
    body = cloud(1.22, -0.14, -0.2)
    outline = cloud(1.22, -0.14, -0.2)
    grown = lambda x, y: any(outline(x + ox, y + oy) for ox, oy in
                             ((0.05, 0), (-0.05, 0), (0, 0.05), (0, -0.05)))
    canvas.fill(grown, EDGE)
    canvas.fill(body, vertical(SKY_TOP, SKY_BOTTOM, 0.25, 0.8))
    feed_mark(canvas, 0.32, 0.7, 0.052, WHITE)
    if unread:
        canvas.fill(circle(0.77, 0.25, 0.22), WHITE)
        canvas.fill(circle(0.77, 0.25, 0.18), BADGE_EDGE)
        canvas.fill(circle(0.77, 0.25, 0.145), BADGE)


def draw_show(canvas):
    # A window with a blue title bar.
    canvas.fill(rounded_rect(0.06, 0.14, 0.94, 0.88, 0.08), hex_colour("#3B6EA8"))
    canvas.fill(rounded_rect(0.13, 0.33, 0.87, 0.81, 0.03), WHITE)
    canvas.fill(rounded_rect(0.13, 0.2, 0.87, 0.29, 0.02), vertical(SKY_TOP, (90, 160, 220)))
    canvas.fill(rounded_rect(0.2, 0.42, 0.42, 0.72, 0.02), hex_colour("#C9DDF2"))
    for y in (0.45, 0.56, 0.67):
        canvas.fill(rounded_rect(0.49, y, 0.8, y + 0.05, 0.02), hex_colour("#9AB4D0"))


def draw_exit(canvas):
    # A red disc with a white cross.
    canvas.fill(circle(0.5, 0.5, 0.45), hex_colour("#9E1B1B"))
    canvas.fill(circle(0.5, 0.5, 0.4), vertical(hex_colour("#F05A4F"), hex_colour("#C42222")))
    canvas.fill(union(segment(0.33, 0.33, 0.67, 0.67, 0.075), segment(0.67, 0.33, 0.33, 0.67, 0.075)), WHITE)


# The hand cursor, in the cursor's own 32-pixel grid so that its hot spot is exact.
HAND_HOTSPOT = (10, 2)


def draw_hand(canvas):
    u = 1 / 32

    def hand():
        finger = rounded_rect(8 * u, 1 * u, 13 * u, 18 * u, 2.5 * u)
        knuckles = union(rounded_rect(12 * u, 10 * u, 17 * u, 20 * u, 2.5 * u),
                         rounded_rect(16 * u, 11 * u, 21 * u, 21 * u, 2.5 * u),
                         rounded_rect(20 * u, 12.5 * u, 25 * u, 22 * u, 2.5 * u))
        thumb = polygon([(8.5 * u, 15 * u), (4 * u, 13.5 * u), (2.5 * u, 15.5 * u), (7 * u, 22 * u)])
        palm = polygon([(7 * u, 14 * u), (25 * u, 16 * u), (24.5 * u, 24 * u), (21 * u, 29 * u), (11 * u, 29 * u),
                        (7 * u, 22 * u)])
        return union(finger, knuckles, thumb, palm, segment(3.2 * u, 15 * u, 8 * u, 21.5 * u, 1.6 * u))

    shape = hand()
    grown = lambda x, y: any(shape(x + ox * u, y + oy * u) for ox, oy in
                             ((1.2, 0), (-1.2, 0), (0, 1.2), (0, -1.2), (0.85, 0.85), (-0.85, 0.85),
                              (0.85, -0.85), (-0.85, -0.85)))
    canvas.fill(grown, (0, 0, 0))
    canvas.fill(shape, WHITE)
    # Finger creases.
    for x in (12.5, 16.5, 20.5):
        canvas.fill(segment(x * u, 17 * u, x * u, 21 * u, 0.45 * u), (0, 0, 0))


ICONS = [
    (103, draw_program, (16, 22, 24, 32, 48, 64, 128, 256)),
    (111, lambda c: draw_tray(c, False), (16, 22, 24, 32, 48)),
    (115, lambda c: draw_tray(c, True), (16, 22, 24, 32, 48)),
    (113, draw_show, (16, 24, 32)),
    (114, draw_exit, (16, 24, 32)),
]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for icon_id, draw, sizes in ICONS:
        for size in sizes:
            canvas = Canvas(size)
            draw(canvas)
            with open(os.path.join(folder, "ICON_%d_%d.png" % (icon_id, size)), "wb") as out:
                out.write(canvas.png())
    canvas = Canvas(32)
    draw_hand(canvas)
    with open(os.path.join(folder, "CURSOR_119.png"), "wb") as out:
        out.write(canvas.png())


if __name__ == "__main__":
    main()
