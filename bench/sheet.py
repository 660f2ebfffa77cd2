#!/usr/bin/env python3
"""qivtool sheet, timed: N results of 256 x 256 (default 20000) made into a
sheet, against their conversion by qivtool convert from TGA pictures of the
same pixels, and a sheet made again after 10 results changed. The content
is smooth (soft gradients with an alpha edge, as textures are) or noisy
(random bytes: what compresses worst). Prints the times, the sheet's peak
memory and the page's size.

With --browser, also the page's first screenshot in headless Chromium
(time and peak memory) against a page of one result's.

    bench/sheet.py [BUILD_DIR] [-n N] [--content smooth|noisy] [--browser]
"""
import argparse
import os
import pathlib
import random
import struct
import subprocess
import tempfile
import time


def pixels_of(side, seed, content):
    rnd = random.Random(seed)
    if content == "noisy":
        return rnd.randbytes(side * side * 4)
    # Soft gradients with an alpha edge, as textures are: thumbnails that compress like real ones.
    rows = []
    a, b = rnd.randrange(256), rnd.randrange(256)
    for y in range(side):
        row = bytearray()
        for x in range(side):
            row += bytes([(a + x) & 255, (b + y) & 255, (x ^ y) & 255, 255 if x < side - 16 else 0])
        rows.append(bytes(row))
    return b"".join(rows)


def qiv(side, seed, content):
    return b"QIV" + struct.pack("<Iii", side * side * 4, side, side) + b"\0" + pixels_of(side, seed, content)


def tga(side, seed, content):
    # 32 bits, bottom row first: the bytes a QIV holds.
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, side, side, 32, 8) + pixels_of(side, seed, content)


def timed(command):
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True, text=True, check=True)
    return time.monotonic() - start, int(run.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-n", type=int, default=20000)
    parser.add_argument("--content", choices=["smooth", "noisy"], default="smooth")
    parser.add_argument("--browser", action="store_true")
    args = parser.parse_args()
    # /usr/bin/time gives the peak memory; chromium, the page's screenshot
    # (a fresh machine may have neither).
    subprocess.run([str(pathlib.Path(__file__).resolve().parent.parent / "tools" / "need.sh"), "time",
                    *(["chromium"] if args.browser else [])], check=True,
                   stdout=subprocess.DEVNULL)
    qivtool = str(pathlib.Path(args.build).resolve() / "qivtool")
    with tempfile.TemporaryDirectory(prefix="qivconv-sheet-bench-", dir=os.environ.get("BENCH_DIR")) as scratch:
        root = pathlib.Path(scratch)
        art, out = root / "art", root / "out"
        for i in range(args.n):
            folder = art / f"{i // 1000:02}"
            folder.mkdir(parents=True, exist_ok=True)
            if i < 50:
                (folder / f"{i:05}.tga").write_bytes(tga(256, i, args.content))
            else:  # the same few pictures again: making the inputs takes no longer than the bench
                os.link(art / "00" / f"{i % 50:05}.tga", folder / f"{i:05}.tga")
        subprocess.run(["sync"], check=True)
        converting, _ = timed([qivtool, "convert", str(art), "--out-dir", str(out), "--quiet"])
        print(f"{args.n} pictures of 256 x 256, {args.content}: convert {converting:.2f} s")
        seconds, peak = timed([qivtool, "sheet", str(out), "-o", str(root / "sheet.html")])
        page = (root / "sheet.html").stat().st_size
        print(f"sheet {seconds:.2f} s ({seconds / converting:.2f}x the conversion), peak {peak / 1024:.1f} MB, "
              f"page {page / 1e6:.2f} MB")
        for i in range(10):
            path = out / f"{i * 7 // 1000:02}" / f"{i * 7:05}.qiv"
            path.unlink()
            path.write_bytes(qiv(256, 1000 + i, args.content))
        again, peak = timed([qivtool, "sheet", str(out), "-o", str(root / "sheet.html")])
        print(f"the sheet again after 10 results changed: {again:.2f} s, peak {peak / 1024:.1f} MB")
        if args.browser:
            one = root / "one"
            one.mkdir()
            os.link(out / "00" / "00001.qiv", one / "00001.qiv")
            subprocess.run([qivtool, "sheet", str(one), "-o", str(root / "one.html")], check=True, stdout=subprocess.DEVNULL)
            for name in ("one.html", "sheet.html"):
                shot = root / (name + ".png")
                command = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                           f"--user-data-dir={root / 'profile'}", "--window-size=1400,1000",
                           f"--screenshot={shot}", (root / name).as_uri()]
                if os.geteuid() == 0:
                    command.insert(1, "--no-sandbox")
                seconds, peak = timed(command)
                print(f"chromium's first screenshot of {name}: {seconds:.2f} s, peak {peak / 1024:.1f} MB")


if __name__ == "__main__":
    main()
