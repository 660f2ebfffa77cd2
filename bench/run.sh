#!/usr/bin/env bash
# Times qivconv against the I/O floor and ImageMagick's convert doing the
# same job, for sizes from 512 x 512 up. The floor is the larger of two
# copies with cat: the inputs into one file, and the result into another.
# qivconv makes its result durable before it takes its name, so it is also
# measured against a durable floor: the result copied by dd, which makes the
# copy durable (conv=fdatasync) before it ends.
# Prints medians, ratios and peak memory as a table, then the peak memory
# of a 1 x 1 picture, against which the large ones are measured. Then the
# same for qivtool converting a PNG, against decoding the PNG alone with the
# tool's reader (the floor: what is added is taking the rows into the
# result and writing it), libspng decoding it alone (for comparison, where
# it is installed) and ImageMagick.
#
#   bench/run.sh                 # all sizes
#   SIZES="8192" RUNS=5 bench/run.sh
#   MAGICK=0 bench/run.sh        # without ImageMagick (it takes seconds a run)
# Then the interleaving kernel's throughput against memcpy (Google Benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev hyperfine imagemagick time python3 libbenchmark-dev \
  libspng-dev >/dev/null

sizes=${SIZES:-"512 1024 2048 4096 8192 16384"}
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
  python3 -c "import json,sys; print('%.2f' % (json.load(open(sys.argv[1]))['results'][0]['median'] * 1000))" "$json"
}

# shell_median_ms <runs> <command> [warm-up runs]: the same for a command
# that needs the shell (redirections).
shell_median_ms() {
  local json=$work/timing.json
  hyperfine -i -w "${3:-1}" -r "$1" --export-json "$json" "$2" >/dev/null 2>&1
  python3 -c "import json,sys; print('%.2f' % (json.load(open(sys.argv[1]))['results'][0]['median'] * 1000))" "$json"
}

# peak_mb <command>: peak resident memory in MiB.
peak_mb() {
  /usr/bin/time -f "%M" -o "$work/peak" sh -c "$1" >/dev/null 2>&1 || true
  python3 -c "print('%.1f' % (int(open('$work/peak').read().split()[-1]) / 1024))"
}

# time_magick <size> <command>: sets mt (median ms) and mpeak (MiB) of
# ImageMagick's command, or nan without it.
time_magick() {
  if [ "$use_magick" = 1 ]; then
    # At the largest sizes one run of convert takes long.
    local mr=$magick_runs
    [ "$1" -ge 16384 ] && mr=1
    mt=$(shell_median_ms "$mr" "$2" 0)
    mpeak=$(peak_mb "$2")
  else
    mt=nan; mpeak=nan
  fi
}

printf "%-6s %-12s %9s %9s %9s %9s %8s %10s %9s %10s %9s %9s %10s\n" size case "qivconv" "cat in" "cat out" "floor" "x floor" \
  "durable" "x durable" "magick" "magick/q" "peak MiB" "magick MiB"
for n in $sizes; do
  dir=$work/$n
  [ -f "$dir/pal8.bmp" ] || python3 bench/make_inputs.py "$dir" "$n"
  cd "$dir"
  for job in "tga32+mask8" "tga24" "bmp24" "bmp8"; do
    case $job in
      tga32+mask8) inputs="pic32.tga mask8.tga"; args="TGA '#pic32.tga' TGA '#mask8.tga'"
                   im="$convert pic32.tga mask8.tga -alpha off -compose CopyOpacity -composite rgba:out.raw" ;;
      tga24) inputs="pic24.tga"; args="TGA '#pic24.tga' '<NOONE>' '#'"
             im="$convert pic24.tga -alpha set rgba:out.raw" ;;
      bmp24) inputs="pic24.bmp"; args="BMP '#pic24.bmp' '<NOONE>' '#'"
             im="$convert pic24.bmp -alpha set rgba:out.raw" ;;
      bmp8) inputs="pal8.bmp"; args="BMP '#pal8.bmp' '<NOONE>' '#'"
            im="$convert pal8.bmp -alpha set rgba:out.raw" ;;
    esac
    q="$tool 0 0 out.qiv $args 0"
    qt=$(median_ms "$runs" "$q")
    ci=$(shell_median_ms "$runs" "cat $inputs > out.cat")
    co=$(shell_median_ms "$runs" "cat out.qiv > out.copy")
    du=$(median_ms "$runs" "dd if=out.qiv of=out.copy bs=1M conv=fdatasync status=none")
    qpeak=$(peak_mb "$q")
    time_magick "$n" "$im"
    python3 - "$n" "$job" "$qt" "$ci" "$co" "$du" "$mt" "$qpeak" "$mpeak" <<'PY'
import sys
n, job, q, ci, co, du, m, qp, mp = sys.argv[1:]
q, ci, co, du, m = float(q), float(ci), float(co), float(du), float(m)
floor = max(ci, co)
print("%-6s %-12s %7.2fms %7.2fms %7.2fms %7.2fms %8.2f %8.2fms %9.2f %8.0fms %9.1f %9s %10s" % (
    n, job, q, ci, co, floor, q / floor, du, q / du, m, m / q if m == m else float("nan"), qp, mp))
PY
    rm -f out.qiv out.cat out.copy out.raw
  done
  cd "$root"
done

# The peak for a 1 x 1 picture: what the process needs whatever the size.
dir=$work/1
[ -f "$dir/pal8.bmp" ] || python3 bench/make_inputs.py "$dir" 1
cd "$dir"
echo
echo "peak MiB for 1 x 1: tga32+mask8 $(peak_mb "$tool 0 0 out.qiv TGA '#pic32.tga' TGA '#mask8.tga' 0")," \
  "bmp24 $(peak_mb "$tool 0 0 out.qiv BMP '#pic24.bmp' '<NOONE>' '#' 0")"
rm -f out.qiv
cd "$root"

echo
echo "PNG, RGBA of 8 bits a sample, about 2.7 times compressed: qivtool convert against decoding alone"
qivtool=$root/build-bench/qivtool
printf "%-6s %10s %10s %8s %10s %10s %9s %9s %10s\n" size qivtool "decode" "x decode" "libspng" magick "magick/q" \
  "peak MiB" "magick MiB"
for n in $sizes; do
  dir=$work/$n
  [ -f "$dir/pic32.png" ] || python3 bench/make_png.py "$dir" "$n"
  cd "$dir"
  q="$qivtool convert --quiet pic32.png -o out.qiv"
  qt=$(median_ms "$runs" "$q")
  dt=$(median_ms "$runs" "$root/build-bench/png_decode pic32.png")
  st=nan
  [ -x "$root/build-bench/spng_decode" ] && st=$(median_ms "$runs" "$root/build-bench/spng_decode pic32.png")
  qpeak=$(peak_mb "$q")
  time_magick "$n" "$convert pic32.png rgba:out.raw"
  python3 - "$n" "$qt" "$dt" "$st" "$mt" "$qpeak" "$mpeak" <<'PY'
import sys
n, q, d, s, m, qp, mp = sys.argv[1:]
q, d, s, m = float(q), float(d), float(s), float(m)
print("%-6s %8.2fms %8.2fms %8.2f %8.2fms %8.0fms %9.1f %9s %10s" % (n, q, d, q / d, s, m, m / q, qp, mp))
PY
  rm -f out.qiv out.raw
  cd "$root"
done
dir=$work/1
[ -f "$dir/pic32.png" ] || python3 bench/make_png.py "$dir" 1
echo "peak MiB for a 1 x 1 PNG: $(cd "$dir" && peak_mb "$qivtool convert --quiet pic32.png -o out.qiv")"
rm -f "$dir/out.qiv"

echo
echo "Interleaving kernel (output bytes per second; memcpy of the same output for scale):"
build-bench/interleave_bench --benchmark_min_time=0.3 2>/dev/null |
  grep -E "^BM_" | sed -E 's/ +[0-9.]+ ns +[0-9.]+ ns +[0-9]+//'
