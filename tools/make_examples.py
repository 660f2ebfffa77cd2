#!/usr/bin/env python3
"""Writes the bundled sample: a 64 x 64 32-bit TGA picture and a 64 x 64
8-bit grey TGA mask (a soft disc), both uncompressed, bottom row first."""
import math
import os
import struct

SIZE = 64
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples")


def tga(image_type, depth, pixels):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, image_type, 0, 0, 0, 0, 0, SIZE, SIZE, depth, 0)
    return header + bytes(pixels)


def picture():
    out = bytearray()
    for y in range(SIZE):
        for x in range(SIZE):
            out += bytes((x * 4, y * 4, 255 - x * 2 - y * 2 if x + y < 128 else 0, 255))
    return out


def mask():
    out = bytearray()
    c = (SIZE - 1) / 2
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x - c, y - c) / c
            out.append(max(0, min(255, int(round(255 * (1.2 - d) / 0.4)))))
    return out


os.makedirs(OUT, exist_ok=True)
with open(os.path.join(OUT, "hero.tga"), "wb") as f:
    f.write(tga(2, 32, picture()))
with open(os.path.join(OUT, "hero_a.tga"), "wb") as f:
    f.write(tga(3, 8, mask()))
