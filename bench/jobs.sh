#!/usr/bin/env bash
# What -j buys: the default (one converting thread a core) against -j 1, on
# a CPU-bound set (PNGs of 1024 x 1024 whose inflating is the work, results
# on tmpfs) and an I/O-bound one (TGAs of 256 x 256 with masks, results made
# durable on the disk). Prints the medians and the ratio default / -j 1.
#
#   bench/jobs.sh
#   PNGS=20 TGAS=200 RUNS=3 bench/jobs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev hyperfine python3 >/dev/null
runs=${RUNS:-5}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
tool=$root/build-bench/qivtool

work=$(mktemp -d "$root/bench/out/jobs-XXXXXX")
shm=$(mktemp -d /dev/shm/qivconv-jobs-XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT

python3 - "$work" "${PNGS:-40}" "${TGAS:-1000}" <<'PY'
import os, random, struct, sys, zlib
folder, pngs, tgas = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
rnd = random.Random(1)
os.makedirs(folder + '/png')
side = 1024
# Rows of small steps stored with the sub filter, as drawn art is.
rows = bytearray()
for y in range(side):
    rows.append(1)
    rows += bytes(rnd.randrange(0, 4) for _ in range(side * 4))
data = zlib.compress(bytes(rows), 6)
for n in range(pngs):
    with open('%s/png/p%03d.png' % (folder, n), 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 6, 0, 0, 0)) +
                chunk(b'IDAT', data) + chunk(b'IEND', b''))
os.makedirs(folder + '/tga')
side = 256
for n in range(tgas):
    head = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, side, side, 24, 0)
    with open('%s/tga/p%04d.tga' % (folder, n), 'wb') as f:
        f.write(head + bytes([n & 255]) * (side * side * 3))
    head = struct.pack('<BBBHHBHHHHBB', 0, 0, 3, 0, 0, 0, 0, 0, side, side, 8, 0)
    with open('%s/tga/p%04d_a.tga' % (folder, n), 'wb') as f:
        f.write(head + bytes([255 - (n & 255)]) * (side * side))
PY

# median_of NAME COMMAND: the median seconds of the runs.
median_of() {
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/$1.json" --prepare "rm -rf $shm/out $work/out" "$2" \
    >/dev/null 2>&1
  python3 -c "import json; print('%.3f' % json.load(open('$work/$1.json'))['results'][0]['median'])"
}

printf '%-40s %10s %10s %8s\n' "set" "default" "-j 1" "ratio"
for set in "png cpu-bound (tmpfs)" "tga io-bound (disk)"; do
  case $set in
    png*) args="convert $work/png --out-dir $shm/out -q" ;;
    tga*) args="convert $work/tga --out-dir $work/out --mask-suffix _a -q" ;;
  esac
  default=$(median_of default "$tool $args")
  one=$(median_of one "$tool $args -j 1")
  printf '%-40s %9ss %9ss %8s\n' "$set" "$default" "$one" "$(python3 -c "print('%.2f' % ($default / $one))")"
done
