#!/usr/bin/env bash
# PNG conversion against inflating alone: for RGBA, RGB, grey and palette
# pictures of 8 bits a sample at 1024, 4096 and 16384 a side (every row
# filter in turn, about as compressed as drawn art), the medians of
# - inflate_floor: the IDAT chunks inflated and thrown away, the cost no
#   reader on zlib avoids;
# - png_decode: the tool's reader alone, rows thrown away;
# - qivtool convert, its result on tmpfs (so that the disk is not measured);
# and qivtool's ratio to the floor.
#
#   bench/png_floor.sh
#   SIZES="1024 4096" RUNS=3 bench/png_floor.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ gcc make libcli11-dev libstb-dev zlib1g-dev hyperfine python3 libbenchmark-dev >/dev/null
runs=${RUNS:-5}
sizes=${SIZES:-"1024 4096 16384"}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF -DQIVCONV_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
bin=$root/build-bench
work=$root/bench/out/png-floor
shm=$(mktemp -d /dev/shm/qivconv-png-XXXXXX)
trap 'rm -rf "$shm"' EXIT
mkdir -p "$work"

median_ms() {  # median_ms RUNS COMMAND
  hyperfine -N --warmup 1 --runs "$1" --export-json "$shm/t.json" "$2" >/dev/null 2>&1
  python3 -c "import json; print('%.1f' % (json.load(open('$shm/t.json'))['results'][0]['median'] * 1000))"
}

printf '%-6s %-8s %12s %12s %12s %10s %10s\n' size kind "inflate ms" "decode ms" "qivtool ms" "x inflate" "x decode"
for n in $sizes; do
  r=$runs
  [ "$n" -ge 16384 ] && r=1
  for kind in rgba rgb grey palette; do
    png=$work/$n/$kind.png
    [ -f "$png" ] || python3 bench/make_png.py "$work/$n" "$n" "$kind"
    f=$(median_ms "$r" "$bin/inflate_floor $png")
    d=$(median_ms "$r" "$bin/png_decode $png")
    q=$(median_ms "$r" "$bin/qivtool convert --quiet $png -o $shm/out.qiv")
    printf '%-6s %-8s %12s %12s %12s %10s %10s\n' "$n" "$kind" "$f" "$d" "$q" \
      "$(python3 -c "print('%.2f' % ($q / $f))")" "$(python3 -c "print('%.2f' % ($q / $d))")"
  done
done
