#!/usr/bin/env bash
# What each small result costs beyond its bytes, call by call: the system
# calls of `qivtool convert` over COUNT TGA pictures of 16 x 16 with 8-bit
# masks, every result durable, counted with strace and divided by the
# pictures, beside those of the durable floors (bench/durable_floor.c: the
# same reads and writes, one syncfs, the folder's fsync; and the same
# through unnamed files, named once written). strace slows every call
# alike, so its times are for comparing calls, not runs.
#
#   bench/small_calls.sh            # 2000 pictures
#   COUNT=500 bench/small_calls.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ gcc make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev python3 strace >/dev/null
count=${COUNT:-2000}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
gcc -O2 -Wall -o build-bench/durable_floor bench/durable_floor.c
gcc -O2 -Wall -DUNNAMED -o build-bench/durable_floor_unnamed bench/durable_floor.c
work=${BENCH_DIR:-$root/bench/out}/calls-$count
if [ ! -f "$work/art/p$((count - 1))_a.tga" ]; then
  rm -rf "$work"
  mkdir -p "$work/art"
  python3 - "$work/art" "$count" <<'PY'
import os, struct, sys
folder, count = sys.argv[1], int(sys.argv[2])
head = lambda kind, depth: bytes([0, 0, kind]) + bytes(9) + struct.pack("<HHBB", 16, 16, depth, 0)
for i in range(count):
    open(os.path.join(folder, "p%d.tga" % i), "wb").write(head(2, 24) + os.urandom(16 * 16 * 3))
    open(os.path.join(folder, "p%d_a.tga" % i), "wb").write(head(3, 8) + os.urandom(16 * 16))
PY
  # Past the moments in which a stamp cannot tell an edit (the tool would
  # read such pictures once more, for a checksum).
  sleep 2.1
fi
cd "$work"
ls art | grep -v '_a\.tga$' | sed 's|^\(.*\)\.tga$|art/\1.tga\tart/\1_a.tga|' >list
counted() {  # counted NAME COMMAND...: strace's summary into NAME.calls
  local name=$1
  shift
  rm -rf out-tool out-floor
  mkdir -p out-floor
  sync
  strace -f -c -o "$name.calls" "$@"
}
counted tool "$root/build-bench/qivtool" convert --quiet art --out-dir out-tool --mask-suffix _a
counted floor sh -c "'$root/build-bench/durable_floor' out-floor 1040 <list"
counted unnamed sh -c "'$root/build-bench/durable_floor_unnamed' out-floor 1040 <list"
python3 - "$count" <<'PY'
import re, sys
count = int(sys.argv[1])
def calls(name):
    table = {}
    for line in open(name + ".calls"):
        f = line.split()
        if len(f) >= 5 and re.match(r"^[0-9.]+$", f[0]) and f[-1] != "total":
            table[f[-1]] = (int(f[3]), float(f[1]))
    return table
tool, floor, unnamed = calls("tool"), calls("floor"), calls("unnamed")
names = sorted(set(tool) | set(floor) | set(unnamed), key=lambda n: -tool.get(n, (0, 0))[1])
print("%d pictures of 16 x 16 with masks: calls a result (seconds under strace, all results)" % count)
print("%-14s %18s %18s %18s" % ("call", "qivtool", "durable floor", "floor, unnamed"))
for n in names:
    cells = []
    for t in (tool, floor, unnamed):
        c, s = t.get(n, (0, 0.0))
        cells.append("%6.2f %8.3f s" % (c / count, s) if c else "")
    if any(t.get(n, (0, 0))[0] >= count / 10 for t in (tool, floor, unnamed)):
        print("%-14s %18s %18s %18s" % (n, *cells))
total = lambda t: sum(c for c, _ in t.values()) / count
print("%-14s %18.2f %18.2f %18.2f" % ("every call", total(tool), total(floor), total(unnamed)))
PY
