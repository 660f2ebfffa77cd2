#!/usr/bin/env python3
"""Writes an N x N PNG of 8 bits a sample into a folder: rows of small steps
between neighbours (as drawn art has), compressed by zlib at its default
level, so that it compresses about as well as real pictures (two to three
times).

    bench/make_png.py FOLDER N         # pic32.png: RGBA, every row with the sub filter
    bench/make_png.py FOLDER N KIND    # KIND.png, KIND rgba, rgb, grey or palette:
                                       # the row filters taken in turn (Sub, Up, Average, Paeth)"""
import os
import random
import struct
import sys
import zlib

folder, n = sys.argv[1], int(sys.argv[2])
kind = sys.argv[3] if len(sys.argv) > 3 else None
colour_type, channels = {None: (6, 4), 'rgba': (6, 4), 'rgb': (2, 3), 'grey': (0, 1), 'palette': (3, 1)}[kind]
os.makedirs(folder, exist_ok=True)
rnd = random.Random(n if kind is None else n * 10 + colour_type)
steps = bytes([0, 1, 2, 255, 254, 0, 0, 1, 255, 3])
# A few dozen rows of small steps, each with its filter, taken in turn: no
# row repeats within the 32 KiB that zlib looks back over once a row is
# that long.
patterns = [bytes([1 if kind is None else 1 + i % 4]) + bytes(rnd.choice(steps) for _ in range(channels * n))
            for i in range(37)]


def chunk(name, data):
    return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data) & 0xFFFFFFFF)


# Written under a temporary name and renamed once whole, so that an
# interrupted run leaves no truncated picture for the next to take.
path = os.path.join(folder, (kind or "pic32") + ".png")
with open(path + ".part", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, colour_type, 0, 0, 0)))
    if colour_type == 3:
        f.write(chunk(b"PLTE", bytes(rnd.randrange(256) for _ in range(3 * 256))))
    z = zlib.compressobj(6)
    pending = b""
    for y in range(n):
        pending += z.compress(patterns[y % len(patterns)])
        if len(pending) >= 1 << 20:
            f.write(chunk(b"IDAT", pending))
            pending = b""
    pending += z.flush()
    f.write(chunk(b"IDAT", pending) + chunk(b"IEND", b""))
os.replace(path + ".part", path)
