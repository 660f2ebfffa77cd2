#!/usr/bin/env python3
"""Runs qivconv on every file of the given folders (TGA files as TGA, the
rest as BMP) and reports the slowest run and the largest peak memory beyond
what the file's header announces (its pixel buffer), failing when a run
takes more than a second beyond the time to write the QIV its header
announces (at 200 MB/s: a few bytes of run-length data may rightly ask for
a picture of hundreds of megabytes), or more memory than the announced
pixels plus 16 MiB.
  fuzz/check_corpus.py build/qivconv fuzz/corpus/tga fuzz/corpus/bmp ..."""
import os
import struct
import subprocess
import sys
import tempfile

LIMIT_SECONDS = 1.0
WRITE_BYTES_PER_SECOND = 200e6
SLACK_KIB = 16 * 1024


def announced_bytes(path, data):
    """The pixel buffer that the file's header announces, in bytes."""
    if path.endswith(".tga") and len(data) >= 18:
        w, h, depth = struct.unpack("<HHB", data[12:17])
        return w * h * max(depth // 8, 1)
    at = 14 if data[:2] == b"BM" else 0
    if len(data) >= at + 16:
        size = struct.unpack("<I", data[at:at + 4])[0]
        if size == 12:
            w, h = struct.unpack("<HH", data[at + 4:at + 8])
        else:
            w, h = struct.unpack("<ii", data[at + 4:at + 12])
        if w > 0 and w * abs(h) * 3 <= 0xFFFFFFFF:
            return w * abs(h) * 3
    return 0


def main():
    tool, folders = sys.argv[1], sys.argv[2:]
    worst_time = (0.0, "")
    worst_memory = (-1 << 62, "")
    failures = 0
    count = 0
    with tempfile.TemporaryDirectory() as work:
        for folder in folders:
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue
                data = open(path, "rb").read()
                kind = "TGA" if name.endswith(".tga") else "BMP"
                stats = os.path.join(work, "stats")
                subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", stats, tool, "0", "0",
                                os.path.join(work, "out.qiv"), kind, "#" + path, "<NOONE>", "#", "0"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                # The result goes now, so that freeing a large one is not
                # charged to the next run (it replaces it otherwise).
                if os.path.exists(os.path.join(work, "out.qiv")):
                    os.remove(os.path.join(work, "out.qiv"))
                seconds, kib = open(stats).read().split()[-2:]
                seconds, kib = float(seconds), int(kib)
                announced = announced_bytes(path, data)
                over = kib - announced // 1024
                allowed = LIMIT_SECONDS + announced * 4 / 3 / WRITE_BYTES_PER_SECOND
                count += 1
                if seconds > worst_time[0]:
                    worst_time = (seconds, path)
                if over > worst_memory[0]:
                    worst_memory = (over, path)
                if seconds > allowed or over > SLACK_KIB:
                    failures += 1
                    print("too costly: %s: %.2f s, %d KiB beyond its announced pixels" % (path, seconds, over))
    print("%d files; slowest %.2f s (%s); most memory beyond the announced pixels %d KiB (%s)" %
          (count, worst_time[0], worst_time[1], worst_memory[0], worst_memory[1]))
    return 1 if failures else 0


sys.exit(main())
