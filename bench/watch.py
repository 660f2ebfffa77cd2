#!/usr/bin/env python3
"""qivtool watch, timed:
  1. from the close of a saved 2048 x 2048 picture to its JSON row, less
     the settle time: the median and the slowest of 50 saves;
  2. 10000 pictures of 32 x 32 copied into a watched folder at once: the
     time from the copy's end until the last row, against convert of the
     same folder;
  3. a 1024 x 1024 PNG saved 30 times beside --others pictures (default
     20000) and in an empty tree: the median and the slowest, less the
     settle time; with --wine EXE, the same for the Windows build under Wine.

    bench/watch.py [BUILD_DIR] [--settle MS] [--others N] [--wine QIVTOOL_EXE] [--only-beside]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import tempfile
import threading
import time
import zlib


def tga(side, value):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, side, side, 24, 0) + bytes([value]) * (side * side * 3)


def png(side, value):
    """An RGB PNG of one colour, its rows unfiltered."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([value, 255 - value, value // 2]) * side for _ in range(side))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def beside(command, others, settle, saves=30):
    """Save-to-row of a 1024 x 1024 PNG saved `saves` times beside `others`
    pictures, less the settle time: (median, slowest) in ms."""
    with tempfile.TemporaryDirectory(prefix="qivconv-watch-beside-", dir=os.environ.get("BENCH_DIR")) as scratch:
        root = pathlib.Path(scratch)
        for i in range(others):
            folder = root / "art" / f"{i // 1000:02}"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"{i:05}.tga").write_bytes(tga(8, i % 256))
        (root / "art").mkdir(exist_ok=True)
        # (An empty tree converts nothing, and says so: not a failure here.)
        subprocess.run(command + ["convert", "art", "--out-dir", "out", "--quiet"], cwd=root, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watch = subprocess.Popen(command + ["watch", "art", "--out-dir", "out", "--json", "--settle", str(settle)],
                                 cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        rows = []
        threading.Thread(target=lambda: [rows.append(time.monotonic()) for _ in watch.stdout], daemon=True).start()
        time.sleep(3)
        latencies = []
        # One save more than timed: the first may wait for the first pass.
        for i in range(saves + 1):
            seen = len(rows)
            data = png(1024, i)
            with open(root / "art" / "saved.png", "wb") as f:
                f.write(data)
            closed = time.monotonic()
            while len(rows) == seen and time.monotonic() - closed < 60:
                time.sleep(0.0005)
            latencies.append((rows[seen] - closed) * 1000 - settle)
            time.sleep(settle / 1000 + 0.3)
        watch.kill()
        watch.wait()
        return statistics.median(latencies[1:]), max(latencies[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--settle", type=int, default=300)
    parser.add_argument("--others", type=int, default=20000)
    parser.add_argument("--wine", help="the Windows build's qivtool.exe, timed under Wine beside Linux's")
    parser.add_argument("--only-beside", action="store_true", help="only the third part")
    args = parser.parse_args()
    qivtool = str(pathlib.Path(args.build).resolve() / "qivtool")
    if args.wine:  # a fresh machine may have no Wine
        subprocess.run([str(pathlib.Path(__file__).resolve().parent.parent / "tools" / "need.sh"), "wine", "wine64"],
                       check=True, stdout=subprocess.DEVNULL)
    builds = [("Linux", [qivtool])] + ([("Wine", ["wine", str(pathlib.Path(args.wine).resolve())])] if args.wine else [])
    for name, command in builds:
        for others in (0, args.others):
            median, slowest = beside(command, others, args.settle)
            print(f"{name}: a 1024 x 1024 PNG saved beside {others} pictures, save to row less the settle time, "
                  f"30 saves: median {median:.1f} ms, slowest {slowest:.1f} ms")
    if args.only_beside:
        return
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
