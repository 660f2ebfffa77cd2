#!/usr/bin/env python3
"""Writes COUNT TGA pictures of 16 x 16 (every second with an 8-bit mask) in
folders of a thousand under FOLDER: d0/p0.tga, d0/p0_a.tga, d0/p1.tga, ...

    bench/make_tree.py FOLDER COUNT
"""
import os
import struct
import sys

folder, count = sys.argv[1], int(sys.argv[2])
head = lambda kind, depth: bytes([0, 0, kind]) + bytes(9) + struct.pack("<HHBB", 16, 16, depth, 0)
for i in range(count):
    d = os.path.join(folder, "d%d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "p%d.tga" % i), "wb").write(head(2, 24) + os.urandom(16 * 16 * 3))
    if i % 2 == 0:
        open(os.path.join(d, "p%d_a.tga" % i), "wb").write(head(3, 8) + os.urandom(16 * 16))
