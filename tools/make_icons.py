#!/usr/bin/env python3
"""Draws the product icon (a light "P" ring on a dark rounded square) at every size the
program and its installer carry. Run by hand when the artwork changes; the outputs are committed."""
import math
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (17, 18, 20)
ACCENT = (124, 108, 255)


def coverage(x, y, size):
    """Fraction of the pixel (x, y) inside the icon shapes, by 4x4 supersampling."""
    inside_square = 0
    inside_mark = 0
    samples = 4
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            # Rounded square, corner radius 22%.
            r = 0.22
            dx = max(abs(u - 0.5) - (0.5 - r), 0)
            dy = max(abs(v - 0.5) - (0.5 - r), 0)
            if dx * dx + dy * dy <= r * r:
                inside_square += 1
                # The mark: a stem and a bowl.
                stem = 0.30 <= u <= 0.42 and 0.22 <= v <= 0.80
                bx, by = u - 0.50, v - 0.40
                ring = 0.10 <= math.hypot(bx, by) <= 0.20 and u >= 0.36
                if stem or ring:
                    inside_mark += 1
    total = samples * samples
    return inside_square / total, inside_mark / total


def render(size):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            square, mark = coverage(x, y, size)
            colour = [round(BACKGROUND[i] * (1 - mark / max(square, 1e-9)) + ACCENT[i] * (mark / max(square, 1e-9)))
                      if square else 0 for i in range(3)]
            alpha = round(255 * square)
            row += bytes(colour) + bytes([alpha])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(png_bytes, size):
    entry = struct.pack("<BBBBHHII", 0 if size >= 256 else size, 0 if size >= 256 else size, 0, 0, 1, 32, len(png_bytes), 22)
    return struct.pack("<HHH", 0, 1, 1) + entry + png_bytes


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for name, size in [("icon.png", 512), ("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
        (out / name).write_bytes(png(render(size), size))
    (out / "icon.ico").write_bytes(ico(png(render(256), 256), 256))
    (out / "default-window-icon.rgba").write_bytes(b"".join(render(16)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icons")
