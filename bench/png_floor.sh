#!/usr/bin/env bash
# PNG conversion against inflating alone: for RGBA, RGB, grey and palette
# pictures of 8 bits a sample at 1024, 4096 and 16384 a side (every row
# filter in turn, about as compressed as drawn art), the medians of
# - inflate_floor: the IDAT chunks inflated and thrown away, the cost no
#   reader on zlib avoids;
# - png_decode: the tool's reader alone, rows thrown away;
# - qivtool convert, its result on tmpfs (so that the disk is not measured;
#   the earlier result removed before each run, as freeing it is no part of
#   reading a PNG);
# and qivtool's ratio to the floor.
#
#   bench/png_floor.sh
#   SIZES="1024 4096" RUNS=3 bench/png_floor.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ gcc make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev hyperfine python3 libbenchmark-dev >/dev/null
runs=${RUNS:-5}
sizes=${SIZES:-"1024 4096 16384"}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF -DQIVCONV_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
bin=$root/build-bench
work=$root/bench/out/png-floor
shm=$(mktemp -d /dev/shm/qivconv-png-XXXXXX)
trap 'rm -rf "$shm"' EXIT
mkdir -p "$work"

median_ms() {  # median_ms RUNS COMMAND [PREPARE]
  hyperfine -N --warmup 1 --runs "$1" ${3:+--prepare "$3"} --export-json "$shm/t.json" "$2" >/dev/null 2>&1
  python3 -c "import json; print('%.1f' % (json.load(open('$shm/t.json'))['results'][0]['median'] * 1000))"
}

# What any run costs: the process, its start and a durable result, for a
# PNG of one pixel.
python3 -c "import struct, zlib
c = lambda n, d: struct.pack('>I', len(d)) + n + d + struct.pack('>I', zlib.crc32(n + d))
open('$shm/one.png', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + c(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 0, 0, 0, 0))
                                 + c(b'IDAT', zlib.compress(b'\\0\\0')) + c(b'IEND', b''))"
echo "qivtool on a PNG of 1 x 1: $(median_ms 20 "$bin/qivtool convert --quiet $shm/one.png -o $shm/one.qiv") ms;" \
     "inflate_floor: $(median_ms 20 "$bin/inflate_floor $shm/one.png") ms"
printf '%-6s %-8s %12s %12s %12s %10s %10s\n' size kind "inflate ms" "decode ms" "qivtool ms" "x inflate" "x decode"
for n in $sizes; do
  r=$runs
  [ "$n" -ge 16384 ] && r=1
  for kind in rgba rgb grey palette; do
    png=$work/$n/$kind.png
    [ -f "$png" ] || python3 bench/make_png.py "$work/$n" "$n" "$kind"
    f=$(median_ms "$r" "$bin/inflate_floor $png")
    d=$(median_ms "$r" "$bin/png_decode $png")
    q=$(median_ms "$r" "$bin/qivtool convert --quiet $png -o $shm/out.qiv" "rm -f $shm/out.qiv")
    printf '%-6s %-8s %12s %12s %12s %10s %10s\n' "$n" "$kind" "$f" "$d" "$q" \
      "$(python3 -c "print('%.2f' % ($q / $f))")" "$(python3 -c "print('%.2f' % ($q / $d))")"
  done
done
