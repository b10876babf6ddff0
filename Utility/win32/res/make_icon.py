#!/usr/bin/env python3
"""Writes Norbeck_Utility.ico: the program's icon (a battery with a power
bolt, the same picture the Qt front end draws) at 16, 32 and 48 pixels,
32-bit BGRA with an AND mask.  Standard library only.

    res/make_icon.py res/Norbeck_Utility.ico
"""
import struct
import sys

SAMPLES = 4  # per axis, for smooth edges


def inside_polygon(x, y, points):
    hit = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_rounded(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """Colour (r, g, b, a) of the 32x32 design at point x, y."""
    dark = (30, 60, 110, 255)
    bolt = [(17, 9), (10, 17), (15, 17), (13, 23), (20, 15), (15, 15)]
    if inside_polygon(x, y, bolt):
        return (240, 170, 20, 255)
    if 27 <= x <= 30 and 13 <= y <= 19:
        return dark
    if inside_rounded(x, y, 3, 8, 27, 24, 2):
        if inside_rounded(x, y, 4, 9, 26, 23, 1.5):
            return (220, 232, 248, 255)
        return dark
    return (0, 0, 0, 0)


def image(size):
    scale = 32.0 / size
    rows = []
    for py in range(size - 1, -1, -1):  # bottom-up
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) * scale, (py + (sy + 0.5) / SAMPLES) * scale)
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] // n
            if acc[3]:
                r, g, b = (acc[k] // acc[3] for k in range(3))
            else:
                r = g = b = 0
            row += bytes((b, g, r, alpha))
        rows.append(bytes(row))
    xor = b"".join(rows)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in rows:  # already bottom-up
        bits = bytearray(mask_stride)
        for px in range(size):
            if row[px * 4 + 3] == 0:
                bits[px // 8] |= 0x80 >> (px % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + bytes(mask)


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
