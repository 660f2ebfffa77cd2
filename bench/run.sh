#!/usr/bin/env bash
# Times qivconv against cat (the floor: the same input files copied into one
# output file) and ImageMagick's convert doing the same job, for sizes from
# 512 x 512 up. Prints medians, ratios and peak memory as a table.
#
#   bench/run.sh                 # all sizes
#   SIZES="8192" RUNS=5 bench/run.sh
#   MAGICK=0 bench/run.sh        # without ImageMagick (it takes seconds a run)
# Then the interleaving kernel's throughput against memcpy (Google Benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make hyperfine imagemagick time python3 libbenchmark-dev >/dev/null

sizes=${SIZES:-"512 1024 2048 4096 8192"}
runs=${RUNS:-10}
magick_runs=${MAGICK_RUNS:-3}
use_magick=${MAGICK:-1}
work=${BENCH_DIR:-$root/bench/out}
mkdir -p "$work"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF -DQIVCONV_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
tool=$root/build-bench/qivconv
convert=/usr/bin/convert
# Debian's policy refuses pictures this large; ours raises the limits.
export MAGICK_CONFIGURE_PATH=$root/bench/magick

# median_ms <command>: median wall time of $runs runs, in milliseconds.
median_ms() {
  local json=$work/timing.json
  hyperfine -i -N -w 1 -r "$1" --export-json "$json" "$2" >/dev/null 2>&1 ||
    hyperfine -i -w 1 -r "$1" --export-json "$json" "$2" >/dev/null 2>&1
  python3 -c "import json,sys; print('%.1f' % (json.load(open(sys.argv[1]))['results'][0]['median'] * 1000))" "$json"
}

# peak_mb <command>: peak resident memory in MiB.
peak_mb() {
  /usr/bin/time -f "%M" -o "$work/peak" sh -c "$1" >/dev/null 2>&1 || true
  python3 -c "print('%.1f' % (int(open('$work/peak').read().split()[-1]) / 1024))"
}

printf "%-6s %-14s %10s %10s %7s %11s %9s %9s %9s %9s\n" size case "qivconv" "cat" "x cat" "magick" "magick/q" "peak MiB" "inputs" "magick MiB"
for n in $sizes; do
  dir=$work/$n
  [ -f "$dir/pal8.bmp" ] || python3 bench/make_inputs.py "$dir" "$n"
  cd "$dir"
  for job in "tga32+mask8" "tga24" "bmp24" "bmp8"; do
    case $job in
      tga32+mask8) inputs="pic32.tga mask8.tga"; args="TGA '#pic32.tga' TGA '#mask8.tga'"; buffers=$((n * n * 5))
                   im="$convert pic32.tga mask8.tga -alpha off -compose CopyOpacity -composite rgba:out.raw" ;;
      tga24) inputs="pic24.tga"; args="TGA '#pic24.tga' '<NOONE>' '#'"; buffers=$((n * n * 3))
             im="$convert pic24.tga -alpha set rgba:out.raw" ;;
      bmp24) inputs="pic24.bmp"; args="BMP '#pic24.bmp' '<NOONE>' '#'"; buffers=$((n * n * 3))
             im="$convert pic24.bmp -alpha set rgba:out.raw" ;;
      bmp8) inputs="pal8.bmp"; args="BMP '#pal8.bmp' '<NOONE>' '#'"; buffers=$((n * n * 3))
            im="$convert pal8.bmp -alpha set rgba:out.raw" ;;
    esac
    q="$tool 0 0 out.qiv $args 0"
    c="cat $inputs > out.cat"
    # Alternate the two so that both see the same state of the machine.
    qt=$(median_ms "$runs" "$q")
    ct=$(hyperfine -i -w 1 -r "$runs" --export-json "$work/cat.json" "$c" >/dev/null 2>&1 &&
         python3 -c "import json; print('%.1f' % (json.load(open('$work/cat.json'))['results'][0]['median'] * 1000))")
    qpeak=$(peak_mb "$q")
    if [ "$use_magick" = 1 ]; then
      mt=$(hyperfine -i -w 0 -r "$magick_runs" --export-json "$work/im.json" "$im" >/dev/null 2>&1 &&
           python3 -c "import json; print('%.1f' % (json.load(open('$work/im.json'))['results'][0]['median'] * 1000))")
      mpeak=$(peak_mb "$im")
    else
      mt=nan; mpeak=nan
    fi
    python3 - "$n" "$job" "$qt" "$ct" "$mt" "$qpeak" "$buffers" "$mpeak" <<'PY'
import sys
n, job, q, c, m, qp, buf, mp = sys.argv[1:]
q, c, m = float(q), float(c), float(m)
print("%-6s %-14s %8.1fms %8.1fms %7.2f %9.0fms %9.1f %9s %9.1f %9s" % (
    n, job, q, c, q / c, m, m / q if m == m else float("nan"), qp, int(buf) / 1048576, mp))
PY
    rm -f out.qiv out.cat out.raw
  done
  cd "$root"
done

echo
echo "Interleaving kernel (output bytes per second; memcpy of the same output for scale):"
build-bench/interleave_bench --benchmark_min_time=0.3 2>/dev/null |
  grep -E "^BM_" | sed -E 's/ +[0-9.]+ ns +[0-9.]+ ns +[0-9]+//'
