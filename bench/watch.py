#!/usr/bin/env python3
"""qivtool watch, timed:
  1. from the close of a saved 2048 x 2048 picture to its JSON row, less
     the settle time: the median and the slowest of 50 saves;
  2. 10000 pictures of 32 x 32 copied into a watched folder at once: the
     time from the copy's end until the last row, against convert of the
     same folder.

    bench/watch.py [BUILD_DIR] [--settle MS]      # BUILD_DIR: where qivtool is (default build)
"""
import argparse
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import tempfile
import time


def tga(side, value):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, side, side, 24, 0) + bytes([value]) * (side * side * 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--settle", type=int, default=300)
    args = parser.parse_args()
    qivtool = str(pathlib.Path(args.build).resolve() / "qivtool")
    with tempfile.TemporaryDirectory(prefix="qivconv-watch-bench-", dir=os.environ.get("BENCH_DIR")) as scratch:
        root = pathlib.Path(scratch)
        art, out = root / "art", root / "out"
        art.mkdir()
        (art / "hero.tga").write_bytes(tga(2048, 1))
        watch = subprocess.Popen([qivtool, "watch", str(art), "--out-dir", str(out), "--json", "--settle",
                                  str(args.settle)], stdout=subprocess.PIPE, text=True)
        watch.stdout.readline()  # the first pass
        latencies = []
        for i in range(50):
            data = tga(2048, i + 2)
            with open(art / "hero.tga", "r+b") as f:
                f.write(data)
            closed = time.monotonic()
            line = watch.stdout.readline()
            latencies.append((time.monotonic() - closed) * 1000 - args.settle)
            assert '"event": "converted"' in line, line
        print(f"save to row, 2048 x 2048, less the {args.settle} ms settle time, 50 saves: "
              f"median {statistics.median(latencies):.1f} ms, slowest {max(latencies):.1f} ms")

        # Many pictures at once.
        source = root / "source"
        source.mkdir()
        for i in range(10000):
            (source / f"{i:05}.tga").write_bytes(tga(32, i % 256))
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        subprocess.run([qivtool, "convert", str(source), "--out-dir", str(root / "converted")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        converting = time.monotonic() - start
        shutil.copytree(source, art / "many")
        start = time.monotonic()
        rows = 0
        while rows < 10000:
            line = watch.stdout.readline()
            assert line, "the watch ended"
            rows += '"event": "converted"' in line
        watching = time.monotonic() - start
        watch.terminate()
        watch.wait()
        print(f"10000 pictures of 32 x 32 copied into a watched folder: {watching:.2f} s from the copy's end to "
              f"the last row (the settle time included); convert of the same folder: {converting:.2f} s; "
              f"ratio {watching / converting:.2f}, {(watching - args.settle / 1000) / converting:.2f} less the settle time")


if __name__ == "__main__":
    main()
