#!/usr/bin/env python3
"""qivtool sheet, timed: N results of 256 x 256 (default 20000) made into a
sheet, against exporting each result as a PNG with qivtool export (what
their thumbnails cost made one by one), and a sheet made again after 10
results changed. Prints the times, the sheet's peak memory and the page's
size.

    bench/sheet.py [BUILD_DIR] [-n N]
"""
import argparse
import os
import pathlib
import random
import struct
import subprocess
import tempfile
import time


def qiv(side, seed):
    rnd = random.Random(seed)
    # Soft gradients with an alpha edge, as textures are: thumbnails that compress like real ones.
    rows = []
    a, b = rnd.randrange(256), rnd.randrange(256)
    for y in range(side):
        row = bytearray()
        for x in range(side):
            row += bytes([(a + x) & 255, (b + y) & 255, (x ^ y) & 255, 255 if x < side - 16 else 0])
        rows.append(bytes(row))
    pixels = b"".join(rows)
    return b"QIV" + struct.pack("<Iii", side * side * 4, side, side) + b"\0" + pixels


def timed(command):
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True, text=True, check=True)
    return time.monotonic() - start, int(run.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-n", type=int, default=20000)
    args = parser.parse_args()
    # /usr/bin/time gives the peak memory; a fresh machine may not have it.
    subprocess.run([str(pathlib.Path(__file__).resolve().parent.parent / "tools" / "need.sh"), "time"], check=True,
                   stdout=subprocess.DEVNULL)
    qivtool = str(pathlib.Path(args.build).resolve() / "qivtool")
    with tempfile.TemporaryDirectory(prefix="qivconv-sheet-bench-", dir=os.environ.get("BENCH_DIR")) as scratch:
        root = pathlib.Path(scratch)
        out = root / "out"
        for i in range(args.n):
            folder = out / f"{i // 1000:02}"
            folder.mkdir(parents=True, exist_ok=True)
            if i < 50:
                (folder / f"{i:05}.qiv").write_bytes(qiv(256, i))
            else:  # the same few pictures again: making the inputs takes no longer than the bench
                os.link(out / "00" / f"{i % 50:05}.qiv", folder / f"{i:05}.qiv")
        subprocess.run(["sync"], check=True)
        seconds, peak = timed([qivtool, "sheet", str(out), "-o", str(root / "sheet.html")])
        page = (root / "sheet.html").stat().st_size
        print(f"{args.n} results of 256 x 256: sheet {seconds:.2f} s, peak {peak / 1024:.1f} MB, page {page / 1e6:.2f} MB")
        # Export, one process a result, on two cores.
        results = sorted(str(p) for p in out.rglob("*.qiv"))
        start = time.monotonic()
        listing = "\n".join(results) + "\n"
        subprocess.run(["xargs", "-P", "2", "-I{}", qivtool, "export", "{}", "-o", "{}.png"], input=listing,
                       text=True, check=True)
        exporting = time.monotonic() - start
        print(f"export of each as a PNG, two at a time: {exporting:.2f} s; the sheet took {seconds / exporting:.2f}x")
        for i in range(10):
            path = out / f"{i * 7 // 1000:02}" / f"{i * 7:05}.qiv"
            path.unlink()
            path.write_bytes(qiv(256, 1000 + i))
        again, peak = timed([qivtool, "sheet", str(out), "-o", str(root / "sheet.html")])
        print(f"the sheet again after 10 results changed: {again:.2f} s, peak {peak / 1024:.1f} MB")


if __name__ == "__main__":
    main()
