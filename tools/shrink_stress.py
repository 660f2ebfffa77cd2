#!/usr/bin/env python3
"""Converts BMP files that another process cuts short and restores in a
loop, and counts how the runs end. Every run must end with exit status 1:
the file whole, cut or restored meanwhile, the tool reads only what is
there and reports the rest; it never crashes.

    tools/shrink_stress.py [build/qivconv] [runs]
"""
import os
import struct
import subprocess
import sys
import tempfile
import threading


def bmp(width, height, bits, compression=0, palette=b"", data=b""):
    header_size = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(data), 0, 0,
                       len(palette) // 4, 0)
    return b"BM" + struct.pack("<IHHI", header_size + len(data), 0, 0, header_size) + info + palette + data


def rgb24(width, height):
    stride = (width * 3 + 3) & ~3
    row = bytes((x * 7) & 255 for x in range(width * 3)) + bytes(stride - width * 3)
    return bmp(width, height, 24, data=row * height)


def rle8(width, height):
    palette = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256))
    row = b""
    left = width
    while left:
        run = min(left, 255)
        row += bytes((run, left & 255))
        left -= run
    stream = (row + b"\0\0") * height + b"\0\1"
    return bmp(width, height, 8, 1, palette, stream)


def stress(tool, path, content, runs):
    stop = threading.Event()

    def cut_and_restore():
        while not stop.is_set():
            os.truncate(path, len(content) // 2)
            with open(path, "r+b") as f:
                f.write(content)

    with open(path, "wb") as f:
        f.write(content)
    worker = threading.Thread(target=cut_and_restore)
    worker.start()
    outcomes = {}
    out = os.path.join(os.path.dirname(path), "out.qiv")
    try:
        for _ in range(runs):
            r = subprocess.run([tool, "0", "0", out, "BMP", "#" + path, "<NOONE>", "#", "0"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            lines = r.stdout.decode(errors="replace").strip().splitlines()
            closing = lines[-1] if lines else "no report"
            key = ("status %d" % r.returncode if r.returncode >= 0 else "signal %d" % -r.returncode,
                   closing, r.stderr.decode(errors="replace").strip())
            outcomes[key] = outcomes.get(key, 0) + 1
    finally:
        stop.set()
        worker.join()
    return outcomes


def main():
    tool = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/qivconv")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    cases = [("small 24-bit, 64 x 64", rgb24(64, 64)),
             ("large 24-bit, 2048 x 2048", rgb24(2048, 2048)),
             ("run-length 8-bit, 600 x 600", rle8(600, 600))]
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for name, content in cases:
            outcomes = stress(tool, os.path.join(work, "in.bmp"), content, runs)
            print("%s, %d runs:" % (name, runs))
            for (status, closing, err), count in sorted(outcomes.items()):
                print("  %4d  %s, %s%s" % (count, status, closing, ", " + err if err else ""))
                failed |= status != "status 1"
    print("FAILED: a run ended otherwise than with status 1" if failed else "every run ended with status 1")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
