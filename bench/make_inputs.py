#!/usr/bin/env python3
"""Writes the benchmark's inputs for one size N into a folder:
pic32.tga (32-bit), mask8.tga (8-bit grey), pic24.tga (24-bit),
pic24.bmp (24-bit) and pal8.bmp (8-bit palette), all N x N, random pixels."""
import os
import struct
import sys

folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)


def tga(name, image_type, depth):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(struct.pack("<BBBHHBHHHHBB", 0, 0, image_type, 0, 0, 0, 0, 0, n, n, depth, 0))
        f.write(os.urandom(n * n * depth // 8))


def bmp(name, depth):
    palette = os.urandom(1024) if depth == 8 else b""
    stride = (depth * n + 31) // 32 * 4
    offset = 14 + 40 + len(palette)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + stride * n, 0, 0, offset))
        f.write(struct.pack("<IiiHHIIiiII", 40, n, n, 1, depth, 0, stride * n, 2835, 2835,
                            256 if depth == 8 else 0, 0))
        f.write(palette)
        f.write(os.urandom(stride * n))


tga("pic32.tga", 2, 32)
tga("mask8.tga", 3, 8)
tga("pic24.tga", 2, 24)
bmp("pic24.bmp", 24)
bmp("pal8.bmp", 8)
