#!/usr/bin/env python3
"""Draws the Corvane icon set into icons/: a light cube on a rounded blue square.

Run by hand after changing the artwork; the files it writes are committed. Only the Python
standard library is used, and the output is byte-for-byte reproducible.
"""
import os
import struct
import sys
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def inside_convex(poly, x, y):
    sign = 0
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        c = (x2 - x1) * (y - y1) - (y2 - y1) * (x - x1)
        if c != 0:
            s = 1 if c > 0 else -1
            if sign == 0:
                sign = s
            elif s != sign:
                return False
    return True


def inside_rounded_square(x, y, margin, radius):
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


# The cube: three faces of an isometric hexagon.
CX, CY, R = 0.5, 0.53, 0.29
COS30 = 0.8660254037844386
TOP = (CX, CY - R)
UR = (CX + R * COS30, CY - R / 2)
LR = (CX + R * COS30, CY + R / 2)
BOTTOM = (CX, CY + R)
LL = (CX - R * COS30, CY + R / 2)
UL = (CX - R * COS30, CY - R / 2)
CENTER = (CX, CY)
FACES = [
    ([TOP, UR, CENTER, UL], (246, 248, 252)),
    ([CENTER, UR, LR, BOTTOM], (124, 146, 226)),
    ([UL, CENTER, BOTTOM, LL], (184, 198, 242)),
]
BG_TOP = (52, 78, 190)
BG_BOTTOM = (24, 38, 110)


def sample(x, y):
    """Colour (r, g, b, a) of the artwork at a point of the unit square."""
    if not inside_rounded_square(x, y, 0.04, 0.2):
        return (0.0, 0.0, 0.0, 0.0)
    for poly, colour in FACES:
        if inside_convex(poly, x, y):
            return colour + (255.0,)
    return lerp(BG_TOP, BG_BOTTOM, y) + (255.0,)


def render(size):
    ss = 4 if size <= 128 else 2
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(ss):
                for sx in range(ss):
                    cr, cg, cb, ca = sample((px + (sx + 0.5) / ss) / size,
                                            (py + (sy + 0.5) / ss) / size)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a / (ss * ss))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """An ICO entry in the classic form: 32-bit BGRA bottom-up, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b""
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def ico(images):
    """An ICO file of (size, entry bytes)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def main():
    os.makedirs(OUT, exist_ok=True)
    cache = {}

    def pixels(size):
        if size not in cache:
            cache[size] = render(size)
        return cache[size]

    def image(size):
        return png(size, pixels(size))

    files = {
        "32x32.png": 32,
        "128x128.png": 128,
        "128x128@2x.png": 256,
        "icon.png": 512,
    }
    for name, size in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(image(size))
    with open(os.path.join(OUT, "icon.ico"), "wb") as f:
        # Classic entries, not PNG ones: every reader takes those.
        f.write(ico([(s, dib(s, pixels(s))) for s in (16, 32, 48, 128, 256)]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
