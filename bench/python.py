#!/usr/bin/env python3
"""The Python module qivconv, timed (each figure the median of --runs, with
the fastest and slowest):
  1. 1000 pictures of 256 x 256 converted by qivconv.convert_many, against
     qivtool convert of the same folder, and against a qivtool process a
     picture (subprocess.run, timed over the first 200);
  2. Image.open(...).load() of a 4096 x 4096 QIV through the Pillow plugin,
     against cat of the file and Pillow loading the same pixels as a PNG.

    bench/python.py [BUILD_DIR] [--runs N]   (run it under taskset -c 0,1 for 2 cores)
"""
import argparse
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def tga(side, value):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, side, side, 24, 0)
    return header + bytes((value + i) % 256 for i in range(side * 3)) * side


def timed(work, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def show(name, figures):
    median, fastest, slowest = figures
    print(f"{name}: median {median * 1000:.1f} ms (fastest {fastest * 1000:.1f}, slowest {slowest * 1000:.1f})")
    return median


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import qivconv
    import qivconv.pillow  # noqa: F401
    from PIL import Image
    qivtool = str(build / "qivtool")
    with tempfile.TemporaryDirectory(prefix="qivconv-python-bench-", dir=os.environ.get("BENCH_DIR")) as scratch:
        root = pathlib.Path(scratch)
        art = root / "art"
        art.mkdir()
        for i in range(1000):
            (art / f"{i:04}.tga").write_bytes(tga(256, i))
        pictures = sorted(art.iterdir())

        def fresh(folder):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            return folder

        def tool():
            subprocess.run([qivtool, "convert", str(art), "--out-dir", str(fresh(root / "tool")), "--quiet"], check=True)

        def module():
            out = fresh(root / "module")
            rows = qivconv.convert_many([(p, None, out / (p.stem + ".qiv")) for p in pictures])
            assert all(r["error"] is None for r in rows)

        def processes():
            out = fresh(root / "processes")
            for p in pictures[:200]:
                subprocess.run([qivtool, "convert", str(p), "-o", str(out / (p.stem + ".qiv"))], check=True,
                               stdout=subprocess.DEVNULL)

        t = show("qivtool convert of 1000 pictures of 256 x 256", timed(tool, args.runs))
        m = show("qivconv.convert_many of the same", timed(module, args.runs))
        p = show("a qivtool process a picture, 200 of them", timed(processes, max(1, args.runs // 2))) * 5
        print(f"convert_many against qivtool convert: {m / t:.2f}; a process a picture against convert_many: "
              f"{p / m:.1f} times slower")
        for p in pictures:
            assert (root / "module" / (p.stem + ".qiv")).read_bytes() == (root / "tool" / (p.stem + ".qiv")).read_bytes()

        # One large result, opened through Pillow.
        side = 4096
        big = root / "big.tga"
        big.write_bytes(tga(side, 7))
        qiv = root / "big.qiv"
        subprocess.run([qivtool, "convert", str(big), "-o", str(qiv)], check=True, stdout=subprocess.DEVNULL)
        png = root / "big.png"
        subprocess.run([qivtool, "export", str(qiv), "-o", str(png)], check=True)

        def cat():
            subprocess.run(["cat", str(qiv)], stdout=subprocess.DEVNULL, check=True)

        def load(path):
            with Image.open(path) as im:
                im.load()

        c = show(f"cat of a {side} x {side} QIV", timed(cat, args.runs))
        q = show("Image.open(...).load() of it", timed(lambda: load(qiv), args.runs))
        g = show("Image.open(...).load() of the same pixels as a PNG", timed(lambda: load(png), args.runs))
        print(f"QIV load against cat: {q / c:.2f}; PNG load against QIV load: {g / q:.1f}")


if __name__ == "__main__":
    main()
