#!/usr/bin/env python3
"""Draws the program's icon: three lime level bars, the tall one in the middle, on a dark
round badge with a thin lighter rim (the floating bar's own colours). Writes
ui/icons/ki-vo-<n>.png for every size a desktop asks for and ui/icons/ki-vo.ico holding all
of them (PNG entries), for the Windows build.

Each size is drawn on its own pixel grid: bar widths, gaps and heights are whole pixels
centred on the grid, so the mark stays crisp at 16 px instead of being a blurred copy of
the large one. Anti-aliasing: 4 × 4 samples a pixel. Python's standard library only, so
the output is the same on every machine.

    python3 tools/ve_bieu_tuong.py [output folder]
    python3 tools/ve_bieu_tuong.py --check [folder]   # exit 1 when the files differ
"""
import math
import os
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
FILL = (0x1C, 0x1C, 0x1E)   # the bar's pill
RIM = (0x3A, 0x3A, 0x3C)    # the bar's edge
LIME = (0xD4, 0xFF, 0x3A)   # the bar's accent
SAMPLES = 4


def grid(s):
    """Bar width, gap and left edge in whole pixels, the bars centred on the grid."""
    best = None
    for bw in range(2, s):
        for gap in range(1 if s > 16 else 2, s):
            total = 3 * bw + 2 * gap
            if (s - total) % 2 or total > 0.66 * s:
                continue
            cost = abs(bw - 0.15 * s) + abs(gap - 0.085 * s) * 0.8
            if best is None or cost < best[0]:
                best = (cost, bw, gap, (s - total) // 2)
    return best[1:]


def height(s, share, bw):
    h = max(bw, round(share * s))
    if (s - h) % 2:
        h += 1
    return h


def draw(s):
    bw, gap, left = grid(s)
    bars = []
    for i, share in enumerate((0.30, 0.58, 0.30)):
        h = height(s, share, bw)
        x0 = left + i * (bw + gap)
        y0 = (s - h) / 2
        bars.append((x0, y0, x0 + bw, y0 + h))
    radius = s / 2 - 0.25  # a quarter pixel in, so the edge pixels are not cut flat
    rim = max(1.0, s / 28)
    c = s / 2

    def bar_at(x, y):
        for x0, y0, x1, y1 in bars:
            r = (x1 - x0) / 2
            if not (x0 <= x < x1):
                continue
            cx = x0 + r
            if y0 + r <= y <= y1 - r:
                return True
            cy = y0 + r if y < y0 + r else y1 - r
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                return True
        return False

    rows = []
    for py in range(s):
        row = bytearray()
        for px in range(s):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    d = math.hypot(x - c, y - c)
                    if d > radius:
                        continue
                    col = LIME if bar_at(x, y) else (RIM if d > radius - rim else FILL)
                    acc[0] += col[0]
                    acc[1] += col[1]
                    acc[2] += col[2]
                    acc[3] += 1
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            if acc[3]:
                row += bytes(round(acc[k] / acc[3]) for k in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(a * 255))
        rows.append(bytes(row))
    return rows


def png(s, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", s, s, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for s, blob in images:
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def main():
    args = sys.argv[1:]
    check = bool(args) and args[0] == "--check"
    if check:
        args = args[1:]
    out = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "icons")
    files = {}
    images = []
    for s in SIZES:
        blob = png(s, draw(s))
        images.append((s, blob))
        files["ki-vo-%d.png" % s] = blob
    files["ki-vo.ico"] = ico(images)
    if check:
        stale = []
        for name, blob in files.items():
            try:
                with open(os.path.join(out, name), "rb") as f:
                    same = f.read() == blob
            except OSError:
                same = False
            if not same:
                stale.append(name)
        if stale:
            print("not as drawn (run tools/ve_bieu_tuong.py): " + ", ".join(stale))
            sys.exit(1)
        print("%d icon files as drawn" % len(files))
        return
    os.makedirs(out, exist_ok=True)
    for name, blob in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
