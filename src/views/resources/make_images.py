#!/usr/bin/env python3
"""Draws the program's page images and writes them as GIF files beside this script.

Pure Python (standard library only): shapes are rendered with 4 x 4 supersampling, edge
pixels are blended against the bar colour of the pages, and the GIF encoder (LZW included)
is our own. Run it again after changing a drawing; the output is deterministic.

    python3 make_images.py [OUTPUT_FOLDER]
"""

import math
import os
import struct
import sys

SUBSAMPLES = 4
MATTE = (0xF0, 0xF0, 0xF0)  # the control bars; the page background #F8F8F8 is close enough
TRANSPARENT_BELOW = 0.3  # coverage under which a pixel stays transparent


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    """a mixed towards b by t (0 keeps a)."""
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


WHITE = (255, 255, 255)
BLACK = (0, 0, 0)


# --- Canvas -------------------------------------------------------------------------


class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        # straight (not premultiplied) colour and alpha per pixel
        self.rgb = [[0.0, 0.0, 0.0] for _ in range(width * height)]
        self.alpha = [0.0] * (width * height)

    def fill(self, inside, colour, opacity=1.0):
        """Paints colour over every point where inside(x, y) holds (pixel (0, 0) spans 0..1)."""
        if callable(colour):
            colour_at = colour
        else:
            colour_at = lambda x, y, c=colour: c  # noqa: E731
        step = 1.0 / SUBSAMPLES
        for py in range(self.height):
            for px in range(self.width):
                hits = 0
                for sy in range(SUBSAMPLES):
                    for sx in range(SUBSAMPLES):
                        if inside(px + (sx + 0.5) * step, py + (sy + 0.5) * step):
                            hits += 1
                if hits == 0:
                    continue
                a_src = opacity * hits / (SUBSAMPLES * SUBSAMPLES)
                c_src = colour_at(px + 0.5, py + 0.5)
                i = py * self.width + px
                a_dst = self.alpha[i]
                a_out = a_src + a_dst * (1.0 - a_src)
                for k in range(3):
                    self.rgb[i][k] = (c_src[k] * a_src + self.rgb[i][k] * a_dst * (1.0 - a_src)) / a_out
                self.alpha[i] = a_out

    def pixels(self):
        """Opaque pixels blended against the matte; None where the image stays transparent."""
        out = []
        for i in range(self.width * self.height):
            a = self.alpha[i]
            if a < TRANSPARENT_BELOW:
                out.append(None)
                continue
            out.append(tuple(round(self.rgb[i][k] * a + MATTE[k] * (1.0 - a)) for k in range(3)))
        return out


# --- Shapes: predicates over the plane ------------------------------------------------


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 * r0 <= (x - cx) ** 2 + (y - cy) ** 2 <= r1 * r1


def polygon(points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y):
                xc = xa + (y - ya) * (xb - xa) / (yb - ya)
                if x < xc:
                    result = not result
        return result

    return inside


def segment(xa, ya, xb, yb, width):
    """A stroke with round ends."""
    half = width / 2.0
    dx, dy = xb - xa, yb - ya
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / length2))
        px, py = xa + t * dx, ya + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half

    return inside


def polyline(points, width):
    parts = [segment(*points[i], *points[i + 1], width) for i in range(len(points) - 1)]
    return lambda x, y: any(p(x, y) for p in parts)


def outline(points, width):
    return polyline(list(points) + [points[0]], width)


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def intersect(*shapes):
    return lambda x, y: all(s(x, y) for s in shapes)


def minus(shape, cut):
    return lambda x, y: shape(x, y) and not cut(x, y)


def star(cx, cy, outer, rotation=0.0):
    inner = outer * 0.382
    points = []
    for i in range(10):
        r = outer if i % 2 == 0 else inner
        angle = rotation - math.pi / 2 + i * math.pi / 5
        points.append((cx + r * math.cos(angle), cy + r * math.sin(angle)))
    return polygon(points)


def everywhere(x, y):
    return True


# --- GIF encoder --------------------------------------------------------------------


class BitWriter:
    def __init__(self):
        self.data = bytearray()
        self.accumulator = 0
        self.bits = 0

    def write(self, code, width):
        self.accumulator |= code << self.bits
        self.bits += width
        while self.bits >= 8:
            self.data.append(self.accumulator & 0xFF)
            self.accumulator >>= 8
            self.bits -= 8

    def finish(self):
        if self.bits:
            self.data.append(self.accumulator & 0xFF)
        return bytes(self.data)


def lzw_compress(indices, min_code_size):
    """GIF-flavoured LZW: variable code width from min_code_size + 1 up to 12 bits."""
    clear = 1 << min_code_size
    end = clear + 1
    out = BitWriter()

    def fresh_table():
        return {(i,): i for i in range(clear)}

    table = fresh_table()
    next_code = end + 1
    width = min_code_size + 1
    out.write(clear, width)

    def after_code():
        # The decoder adds one entry per code it reads and widens when the next free code
        # no longer fits; mirror that exactly.
        nonlocal width
        if next_code >= (1 << width) and width < 12:
            width += 1

    current = (indices[0],)
    for index in indices[1:]:
        extended = current + (index,)
        if extended in table:
            current = extended
            continue
        out.write(table[current], width)
        after_code()
        if next_code < 4096:
            table[extended] = next_code
            next_code += 1
        else:
            out.write(clear, width)
            table = fresh_table()
            next_code = end + 1
            width = min_code_size + 1
        current = (index,)
    out.write(table[current], width)
    after_code()
    out.write(end, width)
    return out.finish()


def quantise(pixels):
    """Palette (list of colours) and index per pixel; index 0 is transparency when used."""
    shift = 0
    while True:
        colours = []
        seen = {}
        has_transparency = any(p is None for p in pixels)
        for p in pixels:
            if p is None:
                continue
            q = tuple((c >> shift) << shift for c in p)
            if q not in seen:
                seen[q] = len(colours)
                colours.append(q)
        if len(colours) + (1 if has_transparency else 0) <= 256:
            break
        shift += 1
    offset = 1 if has_transparency else 0
    palette = ([MATTE] if has_transparency else []) + colours
    indices = [0 if p is None else seen[tuple((c >> shift) << shift for c in p)] + offset for p in pixels]
    return palette, indices, has_transparency


def encode_gif(width, height, pixels):
    palette, indices, has_transparency = quantise(pixels)
    bits = 1
    while (1 << bits) < len(palette):
        bits += 1
    table_size = 1 << bits
    palette = palette + [BLACK] * (table_size - len(palette))

    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    for colour in palette:
        out += bytes(colour)
    if has_transparency:
        # Graphic control extension: no delay, transparent colour index 0.
        out += bytes([0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00])
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code_size = max(2, bits)
    out.append(min_code_size)
    data = lzw_compress(indices, min_code_size)
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out.append(len(block))
        out += block
    out.append(0)
    out.append(0x3B)
    return bytes(out)


# --- The drawings -------------------------------------------------------------------

LABEL_COLOURS = [
    "#E0403A",  # 1 red
    "#F28C28",  # 2 orange
    "#F2CF1D",  # 3 yellow
    "#A3C936",  # 4 yellow-green
    "#3DAA4A",  # 5 green
    "#23BDB0",  # 6 turquoise
    "#3A78D4",  # 7 blue
    "#EE6AAA",  # 8 pink
    "#8A58C6",  # 9 violet
]

INK = hex_colour("#546463")
SHEET_EDGE = hex_colour("#7A8896")
SHEET_LINES = hex_colour("#B4BFCA")
RED = hex_colour("#D8322A")
GREEN = hex_colour("#2E9C3C")
BLUE = hex_colour("#2F6BB3")


def draw_dots():
    c = Canvas(15, 9)
    grey = hex_colour("#999999")
    for y in range(0, 9, 2):
        c.fill(rect(7, y, 8, y + 1), grey)
    return c


def draw_colour_dot(colour, pale):
    c = Canvas(12, 14)
    base = hex_colour(colour)
    if pale:
        body = mix(base, WHITE, 0.62)
        rim = mix(base, WHITE, 0.4)
    else:
        body = base
        rim = mix(base, BLACK, 0.28)
    c.fill(circle(6, 7, 4.8), rim)
    c.fill(circle(6, 7, 3.9), body)
    if not pale:
        c.fill(circle(4.7, 5.6, 1.3), WHITE, 0.55)
    return c


def draw_chevrons(pointing_down):
    c = Canvas(13, 16)
    if pointing_down:
        shapes = [polyline([(3, 3.5), (6.5, 7), (10, 3.5)], 1.9),
                  polyline([(3, 8.5), (6.5, 12), (10, 8.5)], 1.9)]
    else:
        shapes = [polyline([(2.5, 4.5), (6, 8), (2.5, 11.5)], 1.9),
                  polyline([(7, 4.5), (10.5, 8), (7, 11.5)], 1.9)]
    for s in shapes:
        c.fill(s, INK)
    return c


def draw_sheet(c, left, lines=True):
    """A page with a folded top right corner, 11 px wide, starting at left."""
    right = left + 11
    fold = 4
    body = [(left, 1.5), (right - fold, 1.5), (right, 1.5 + fold), (right, 16.5), (left, 16.5)]
    c.fill(polygon(body), WHITE)
    corner = [(right - fold, 1.5), (right - fold, 1.5 + fold), (right, 1.5 + fold)]
    c.fill(polygon(corner), hex_colour("#DCE2E8"))
    if lines:
        for y in (7.5, 9.5, 11.5, 13.5):
            c.fill(segment(left + 2.2, y, right - 2.2, y, 1.0), SHEET_LINES)
    c.fill(outline(body, 1.0), SHEET_EDGE)
    c.fill(polyline(corner, 1.0), SHEET_EDGE)


def draw_show_all():
    c = Canvas(18, 18)
    draw_sheet(c, 3.5)
    return c


def draw_show_new():
    c = Canvas(18, 18)
    draw_sheet(c, 3.5)
    # a white margin keeps the mark apart from the text lines
    c.fill(union(rounded_rect(6.6, 4.0, 11.4, 13.0, 1.5), circle(9, 14.2, 2.4)), WHITE)
    c.fill(rounded_rect(7.6, 5.0, 10.4, 12.0, 1.0), RED)
    c.fill(circle(9, 14.2, 1.45), RED)
    return c


def draw_mark_as_read():
    c = Canvas(18, 18)
    draw_sheet(c, 3.5)
    c.fill(polyline([(5.2, 10.2), (8.2, 13.4), (14.6, 5.6)], 2.6), GREEN)
    return c


def draw_save_feed():
    c = Canvas(18, 18)
    draw_sheet(c, 2.5)
    disk = rounded_rect(7.5, 7.5, 17.5, 17.5, 1.2)
    c.fill(disk, BLUE)
    c.fill(rect(10, 7.5, 15, 11), hex_colour("#DCE3EC"))
    c.fill(rect(13, 8.2, 14.2, 10.4), hex_colour("#25558F"))
    c.fill(rect(9.3, 13, 15.7, 17.5), WHITE)
    c.fill(segment(10.3, 14.8, 14.7, 14.8, 0.8), SHEET_LINES)
    return c


def draw_delete_feed():
    c = Canvas(20, 18)
    draw_sheet(c, 4.5)
    c.fill(segment(3.5, 3, 16.5, 15.5, 2.5), RED)
    c.fill(segment(16.5, 3, 3.5, 15.5, 2.5), RED)
    return c


def draw_mark_post_as_read():
    c = Canvas(18, 18)
    box = [(2.5, 3.5), (14.5, 3.5), (14.5, 15.5), (2.5, 15.5)]
    c.fill(polygon(box), WHITE)
    c.fill(outline(box, 1.0), SHEET_EDGE)
    c.fill(polyline([(5.3, 9.6), (8.3, 12.8), (15.2, 4.2)], 2.6), GREEN)
    return c


def draw_print():
    c = Canvas(18, 18)
    paper_in = [(5, 1.5), (13, 1.5), (13, 7), (5, 7)]
    c.fill(polygon(paper_in), WHITE)
    c.fill(outline(paper_in, 1.0), SHEET_EDGE)
    body = rounded_rect(1.5, 6.5, 16.5, 13.5, 1.5)
    c.fill(body, hex_colour("#5F6B77"))
    c.fill(rounded_rect(2.5, 7.5, 15.5, 12.5, 1.0), hex_colour("#909BA6"))
    c.fill(circle(13.8, 9.0, 0.9), hex_colour("#5BD35B"))
    paper_out = [(4.5, 11), (13.5, 11), (13.5, 16.5), (4.5, 16.5)]
    c.fill(polygon(paper_out), WHITE)
    c.fill(outline(paper_out, 1.0), SHEET_EDGE)
    for y in (13.2, 15.0):
        c.fill(segment(6.3, y, 11.7, y, 0.9), SHEET_LINES)
    return c


def draw_mail():
    c = Canvas(18, 18)
    envelope = [(1.5, 4.5), (16.5, 4.5), (16.5, 13.5), (1.5, 13.5)]
    c.fill(polygon(envelope), hex_colour("#FFF3D2"))
    c.fill(polyline([(1.5, 13.5), (7.2, 8.6)], 0.9), hex_colour("#C9B078"))
    c.fill(polyline([(16.5, 13.5), (10.8, 8.6)], 0.9), hex_colour("#C9B078"))
    c.fill(polyline([(1.5, 4.5), (9, 10.2), (16.5, 4.5)], 1.1), hex_colour("#8F7A48"))
    c.fill(outline(envelope, 1.0), hex_colour("#8F7A48"))
    return c


def draw_refresh():
    c = Canvas(6, 9)
    c.fill(polygon([(0.4, 0.4), (5.8, 4.5), (0.4, 8.6)]), hex_colour("#3AA63A"))
    return c


def draw_opml():
    c = Canvas(12, 13)
    c.fill(rounded_rect(0, 0, 12, 13, 2.2), BLUE)
    for y, indent in ((3.3, 0.0), (6.5, 1.6), (9.7, 0.0)):
        c.fill(circle(3.0 + indent, y, 0.95), WHITE)
        c.fill(segment(5.0 + indent, y, 9.6, y, 1.2), WHITE)
    return c


def draw_close():
    c = Canvas(14, 13)
    red = hex_colour("#D0342C")
    c.fill(segment(3.2, 2.7, 10.8, 10.3, 2.4), red)
    c.fill(segment(10.8, 2.7, 3.2, 10.3, 2.4), red)
    return c


def draw_rss():
    c = Canvas(16, 16)
    square = rounded_rect(0, 0, 16, 16, 3.0)
    top, bottom = hex_colour("#F9A43A"), hex_colour("#E06A14")
    c.fill(square, lambda x, y: mix(top, bottom, (x + y) / 32.0))
    quarter = lambda x, y: x >= 3.0 and y <= 13.0  # noqa: E731
    c.fill(circle(4.6, 11.4, 1.7), WHITE)
    c.fill(intersect(ring(3.0, 13.0, 4.6, 6.5), quarter, square), WHITE)
    c.fill(intersect(ring(3.0, 13.0, 8.3, 10.2), quarter, square), WHITE)
    return c


# Flags: 18 x 12, drawn in their own units and framed by a faint edge.


def flag_canvas():
    return Canvas(18, 12)


def frame_flag(c):
    c.fill(minus(rect(0, 0, 18, 12), rect(1, 1, 17, 11)), BLACK, 0.22)
    return c


def horizontal_bands(c, colours):
    h = 12.0 / len(colours)
    for i, colour in enumerate(colours):
        c.fill(rect(0, i * h, 18, (i + 1) * h), hex_colour(colour))


def vertical_bands(c, colours):
    w = 18.0 / len(colours)
    for i, colour in enumerate(colours):
        c.fill(rect(i * w, 0, (i + 1) * w, 12), hex_colour(colour))


def draw_flag_de():
    c = flag_canvas()
    horizontal_bands(c, ["#000000", "#DD0000", "#FFCE00"])
    return frame_flag(c)


def draw_flag_fr():
    c = flag_canvas()
    vertical_bands(c, ["#0055A4", "#FFFFFF", "#EF4135"])
    return frame_flag(c)


def draw_flag_nl():
    c = flag_canvas()
    horizontal_bands(c, ["#AE1C28", "#FFFFFF", "#21468B"])
    return frame_flag(c)


def draw_flag_it():
    c = flag_canvas()
    vertical_bands(c, ["#009246", "#FFFFFF", "#CE2B37"])
    return frame_flag(c)


def draw_flag_se():
    c = flag_canvas()
    c.fill(everywhere, hex_colour("#006AA7"))
    yellow = hex_colour("#FECC00")
    c.fill(rect(5.2, 0, 7.8, 12), yellow)
    c.fill(rect(0, 4.7, 18, 7.3), yellow)
    return frame_flag(c)


def draw_flag_gr():
    c = flag_canvas()
    blue = hex_colour("#0D5EAF")
    stripe = 12.0 / 9
    for i in range(9):
        c.fill(rect(0, i * stripe, 18, (i + 1) * stripe), blue if i % 2 == 0 else WHITE)
    canton = 5 * stripe
    c.fill(rect(0, 0, canton, canton), blue)
    c.fill(rect(0, 2 * stripe, canton, 3 * stripe), WHITE)
    c.fill(rect(2 * stripe, 0, 3 * stripe, canton), WHITE)
    return frame_flag(c)


def draw_flag_ru():
    c = flag_canvas()
    horizontal_bands(c, ["#FFFFFF", "#0039A6", "#D52B1E"])
    return frame_flag(c)


def draw_flag_pl():
    c = flag_canvas()
    horizontal_bands(c, ["#FFFFFF", "#DC143C"])
    return frame_flag(c)


def draw_flag_cn():
    c = flag_canvas()
    c.fill(everywhere, hex_colour("#DE2910"))
    yellow = hex_colour("#FFDE00")
    # Drawn on a 30 x 20 grid, 0.6 px per unit.
    u = 0.6
    c.fill(star(5 * u, 5 * u, 3.4 * u), yellow)
    for gx, gy in ((10, 2), (12, 4), (12, 7), (10, 9)):
        c.fill(star(gx * u, gy * u, 1.35 * u, math.atan2(5 - gy, 5 - gx) + math.pi / 2), yellow)
    return frame_flag(c)


def draw_flag_en():
    c = flag_canvas()
    blue, red = hex_colour("#012169"), hex_colour("#C8102E")
    c.fill(everywhere, blue)
    # Drawn on a 60 x 30 grid stretched to 18 x 12.
    sx, sy = 18 / 60.0, 12 / 30.0

    def grid(shape):
        return lambda x, y: shape(x / sx, y / sy)

    def diagonal_distance(x, y, falling):
        # signed distance from the diagonal through the whole flag
        return ((y - x / 2.0) if falling else (y - (30 - x / 2.0))) / math.sqrt(1.25)

    def white_saltire(x, y):
        return abs(diagonal_distance(x, y, True)) <= 3 or abs(diagonal_distance(x, y, False)) <= 3

    def red_saltire(x, y):
        # The red bands are offset, turning the same way in every quarter.
        left, top = x < 30, y < 15
        if left == top:
            d = diagonal_distance(x, y, True)
            return 0 <= (d if left else -d) <= 2
        d = diagonal_distance(x, y, False)
        return 0 <= (d if top else -d) <= 2

    c.fill(grid(white_saltire), WHITE)
    c.fill(grid(red_saltire), red)
    c.fill(grid(union(rect(25, 0, 35, 30), rect(0, 10, 60, 20))), WHITE)
    c.fill(grid(union(rect(27, 0, 33, 30), rect(0, 12, 60, 18))), red)
    return frame_flag(c)


def images():
    result = {
        "IDR_DOTS": draw_dots(),
        "IDR_EXPAND": draw_chevrons(True),
        "IDR_COLLAPSE": draw_chevrons(False),
        "IDR_SHOW_ALL": draw_show_all(),
        "IDR_SHOW_NEW": draw_show_new(),
        "IDR_MARK_AS_READ": draw_mark_as_read(),
        "IDR_MARK_POST_AS_READ": draw_mark_post_as_read(),
        "IDR_SAVE_FEED": draw_save_feed(),
        "IDR_DELETE_FEED": draw_delete_feed(),
        "IDR_PRINT": draw_print(),
        "IDR_MAIL": draw_mail(),
        "IDR_REFRESH": draw_refresh(),
        "IDR_OPML": draw_opml(),
        "IDR_CLOSE": draw_close(),
        "IDR_RSS": draw_rss(),
        "IDR_DE": draw_flag_de(),
        "IDR_FR": draw_flag_fr(),
        "IDR_NL": draw_flag_nl(),
        "IDR_IT": draw_flag_it(),
        "IDR_SE": draw_flag_se(),
        "IDR_GR": draw_flag_gr(),
        "IDR_RU": draw_flag_ru(),
        "IDR_PL": draw_flag_pl(),
        "IDR_CN": draw_flag_cn(),
        "IDR_EN": draw_flag_en(),
    }
    for n, colour in enumerate(LABEL_COLOURS, start=1):
        result["IDR_COLOR_%d" % n] = draw_colour_dot(colour, False)
        result["IDR_COLOR_%d_I" % n] = draw_colour_dot(colour, True)
    return result


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, canvas in sorted(images().items()):
        data = encode_gif(canvas.width, canvas.height, canvas.pixels())
        with open(os.path.join(folder, name + ".gif"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
