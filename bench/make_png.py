#!/usr/bin/env python3
"""Writes pic32.png, an N x N RGBA picture of 8 bits a sample, into a
folder: rows of small steps between neighbours (as drawn art has), stored
with the sub filter and compressed by zlib at its default level, so that it
compresses about as well as real pictures (two to three times).

    bench/make_png.py FOLDER N"""
import os
import random
import struct
import sys
import zlib

folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
rnd = random.Random(n)
# A few dozen rows of small steps, taken in turn: no row repeats within the
# 32 KiB that zlib looks back over once a row is that long.
steps = bytes([0, 1, 2, 255, 254, 0, 0, 1, 255, 3])
patterns = [b"\x01" + bytes(rnd.choice(steps) for _ in range(4 * n)) for _ in range(37)]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


with open(os.path.join(folder, "pic32.png"), "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)))
    z = zlib.compressobj(6)
    pending = b""
    for y in range(n):
        pending += z.compress(patterns[y % len(patterns)])
        if len(pending) >= 1 << 20:
            f.write(chunk(b"IDAT", pending))
            pending = b""
    pending += z.flush()
    f.write(chunk(b"IDAT", pending) + chunk(b"IEND", b""))
