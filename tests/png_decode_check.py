"""Reads a PNG the tool wrote with a decoder of its own: checks the chunk CRCs and the IHDR
(8-bit RGBA, not interlaced), inflates the IDAT data with Python's zlib (which checks the
Adler-32) and undoes the filters by the PNG standard's rules. Writes the pixels, four bytes
each, to OUT. Where Pillow is installed, its decoding must give the same pixels.

usage: png_decode_check.py IN.png OUT.rgba
"""
import struct
import sys
import zlib


def fail(message):
    sys.exit("png_decode_check: " + message)


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("no PNG signature")
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fail(f"bad CRC in {kind!r}")
        yield kind, body
        at += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    found = list(chunks(data))
    kinds = [kind for kind, _ in found]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or set(kinds[1:-1]) != {b"IDAT"}:
        fail(f"chunks {kinds}")
    width, height, depth, colour, method, filtering, interlace = struct.unpack(
        ">IIBBBBB", found[0][1])
    if (depth, colour, method, filtering, interlace) != (8, 6, 0, 0, 0):
        fail("not 8-bit RGBA without interlacing")
    stream = zlib.decompressobj()
    raw = stream.decompress(b"".join(body for kind, body in found if kind == b"IDAT"))
    if not stream.eof or stream.unused_data:
        fail("the zlib stream does not end where the IDAT data ends")
    n = width * 4
    if len(raw) != (n + 1) * height:
        fail(f"{len(raw)} bytes of filtered rows for {width}x{height}")
    pixels = bytearray()
    prev = bytearray(n)
    for y in range(height):
        kind = raw[y * (n + 1)]
        row = bytearray(raw[y * (n + 1) + 1:(y + 1) * (n + 1)])
        for i in range(n):
            a = row[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            predictor = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind] if kind <= 4 else None
            if predictor is None:
                fail(f"filter type {kind} in row {y}")
            row[i] = (row[i] + predictor) & 0xFF
        pixels += row
        prev = row
    return width, height, bytes(pixels)


def main(in_path, out_path):
    with open(in_path, "rb") as f:
        data = f.read()
    width, height, pixels = decode(data)
    try:
        from PIL import Image
    except ImportError:
        print("Pillow: not installed")
    else:
        with Image.open(in_path) as image:
            if image.mode != "RGBA" or image.size != (width, height):
                fail(f"Pillow reads {image.mode} {image.size}")
            if image.tobytes() != pixels:
                fail("Pillow's pixels differ")
        print("Pillow: same pixels")
    with open(out_path, "wb") as f:
        f.write(pixels)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
