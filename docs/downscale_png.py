#!/usr/bin/env python3
"""Shrinks an 8-bit RGBA or RGB PNG (not interlaced) by a whole factor, for the README's pictures.

    downscale_png.py IN.png OUT.png [FACTOR]

Each output pixel is the mean of a FACTOR x FACTOR block (default 2), taken with premultiplied
alpha so that transparent pixels lend no colour to the shadow's edge. Standard library only.
"""

import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(path):
    data = open(path, "rb").read()
    if not data.startswith(SIGNATURE):
        sys.exit(f"{path}: not a PNG")
    pos, idat, header = len(SIGNATURE), [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        sys.exit(f"{path}: only 8-bit RGB or RGBA, not interlaced")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        unfilter(kind, line, previous, channels)
        rows.append(line)
        previous = line
    if channels == 3:
        rows = [add_alpha(row) for row in rows]
    return width, height, rows


def unfilter(kind, line, previous, bpp):
    if kind == 0:
        return
    for i in range(len(line)):
        left = line[i - bpp] if i >= bpp else 0
        up = previous[i]
        if kind == 1:
            predictor = left
        elif kind == 2:
            predictor = up
        elif kind == 3:
            predictor = (left + up) // 2
        else:
            upper_left = previous[i - bpp] if i >= bpp else 0
            predictor = paeth(left, up, upper_left)
        line[i] = (line[i] + predictor) & 0xFF


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def add_alpha(row):
    out = bytearray()
    for i in range(0, len(row), 3):
        out += row[i : i + 3] + b"\xff"
    return out


def downscale(width, height, rows, factor):
    new_width, new_height = width // factor, height // factor
    out_rows = []
    for oy in range(new_height):
        out = bytearray(new_width * 4)
        block_rows = rows[oy * factor : oy * factor + factor]
        for ox in range(new_width):
            r = g = b = a = 0
            for row in block_rows:
                for x in range(ox * factor, ox * factor + factor):
                    alpha = row[4 * x + 3]
                    r += row[4 * x] * alpha
                    g += row[4 * x + 1] * alpha
                    b += row[4 * x + 2] * alpha
                    a += alpha
            if a:
                out[4 * ox : 4 * ox + 4] = bytes(
                    ((r + a // 2) // a, (g + a // 2) // a, (b + a // 2) // a,
                     (a + factor * factor // 2) // (factor * factor)))
        out_rows.append(out)
    return new_width, new_height, out_rows


def write_png(path, width, height, rows):
    raw, previous = bytearray(), bytearray(width * 4)
    for row in rows:
        # The filter whose bytes, read as signed, sum smallest: the usual rule of thumb.
        candidates = [filtered(kind, row, previous) for kind in range(5)]
        kind = min(range(5), key=lambda k: sum(v if v < 128 else 256 - v for v in candidates[k]))
        raw.append(kind)
        raw += candidates[kind]
        previous = row

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))

    with open(path, "wb") as out:
        out.write(SIGNATURE)
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        out.write(chunk(b"IEND", b""))


def filtered(kind, row, previous):
    out = bytearray(len(row))
    for i in range(len(row)):
        left = row[i - 4] if i >= 4 else 0
        up = previous[i]
        upper_left = previous[i - 4] if i >= 4 else 0
        predictor = (0, left, up, (left + up) // 2, paeth(left, up, upper_left))[kind]
        out[i] = (row[i] - predictor) & 0xFF
    return out


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    factor = int(sys.argv[3]) if len(sys.argv) == 4 else 2
    write_png(sys.argv[2], *downscale(*read_png(sys.argv[1]), factor))


if __name__ == "__main__":
    main()
