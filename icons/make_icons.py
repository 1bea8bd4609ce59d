#!/usr/bin/env python3
"""Draws Quarnel's application icons: three lanes of waveform bars (one recording split into
tracks) on a dark rounded square, in the page's accent colours.

Writes icon.png (995 x 1024, the window icon), 32x32.png, 128x128.png, 128x128@2x.png,
icon.ico and icon.icns next to this script. Only the standard library is used.
Run it again after changing the drawing; the outputs are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BG_TOP = (0x20, 0x22, 0x28)
BG_BOTTOM = (0x0A, 0x0A, 0x0C)
BORDER = (0x2C, 0x2E, 0x36)
LANES = [(0x40, 0xA0, 0xE8), (0x20, 0x80, 0xD0), (0x30, 0xB8, 0x68)]
# Bar heights per lane (fractions of the lane's half height).
ENVELOPES = [
    [0.15, 0.35, 0.7, 1.0, 0.8, 0.55, 0.9, 0.6, 0.3, 0.15],
    [0.1, 0.2, 0.45, 0.65, 1.0, 0.75, 0.5, 0.85, 0.4, 0.2],
    [0.3, 0.6, 0.9, 0.5, 0.3, 0.7, 1.0, 0.65, 0.35, 0.12],
]


def rounded_rect_distance(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - (hw - r)
    qy = abs(y - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def blend(dst, src, a):
    return tuple(d + (s - d) * a for d, s in zip(dst, src))


def render(size):
    """Returns size*size RGBA pixels as bytes."""
    px = 1.0 / size  # one pixel in unit coordinates
    rows = []
    lane_top, lane_bottom = 0.26, 0.74
    lane_h = (lane_bottom - lane_top) / 3
    bars = len(ENVELOPES[0])
    bar_left, bar_right = 0.2, 0.8
    pitch = (bar_right - bar_left) / bars
    bar_hw = pitch * 0.28
    for j in range(size):
        y = (j + 0.5) * px
        row = bytearray()
        bg = blend(BG_TOP, BG_BOTTOM, y)
        for i in range(size):
            x = (i + 0.5) * px
            d = rounded_rect_distance(x, y, 0.5, 0.5, 0.44, 0.44, 0.2)
            cover = min(max(0.5 - d / px, 0.0), 1.0)
            if cover <= 0.0:
                row += b"\0\0\0\0"
                continue
            colour = bg
            border = min(max(0.5 - abs(d + 0.006) / px + 0.006 / px, 0.0), 1.0) if size >= 64 else 0.0
            if border > 0.0:
                colour = blend(colour, BORDER, border * 0.8)
            lane = int((y - lane_top) / lane_h) if lane_top <= y < lane_bottom else -1
            if 0 <= lane < 3 and bar_left <= x < bar_right:
                k = min(int((x - bar_left) / pitch), bars - 1)
                cx = bar_left + (k + 0.5) * pitch
                cy = lane_top + (lane + 0.5) * lane_h
                hh = max(lane_h * 0.42 * ENVELOPES[lane][k], bar_hw)
                bd = rounded_rect_distance(x, y, cx, cy, bar_hw, hh, bar_hw)
                a = min(max(0.5 - bd / px, 0.0), 1.0)
                if a > 0.0:
                    colour = blend(colour, LANES[lane], a)
            row += bytes((int(colour[0] + 0.5), int(colour[1] + 0.5), int(colour[2] + 0.5),
                          int(cover * 255 + 0.5)))
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def square_png(size):
    return png(size, size, render(size))


def ico(images):
    """images: list of (size, png bytes); PNG-compressed entries."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    """images: list of (type code, png bytes)."""
    body = b"".join(code + struct.pack(">I", len(blob) + 8) + blob for code, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    big = render(1024)
    crop = (1024 - 995) // 2
    write("icon.png", png(995, 1024, [r[crop * 4:(crop + 995) * 4] for r in big]))
    p1024 = png(1024, 1024, big)
    sizes = {s: square_png(s) for s in (16, 32, 48, 128, 256, 512)}
    write("32x32.png", sizes[32])
    write("128x128.png", sizes[128])
    write("128x128@2x.png", sizes[256])
    write("icon.ico", ico([(16, sizes[16]), (32, sizes[32]), (48, sizes[48]), (256, sizes[256])]))
    write("icon.icns", icns([(b"ic07", sizes[128]), (b"ic08", sizes[256]), (b"ic09", sizes[512]),
                             (b"ic10", p1024)]))


if __name__ == "__main__":
    main()
