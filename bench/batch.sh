#!/usr/bin/env bash
# Many small pictures at once: 1000 TGA pictures of 256 x 256 with masks,
# converted by `qivtool convert -j2`, by `xargs -P2` running qivconv once a
# picture, and by ImageMagick's convert through `xargs -P2`. Each side is as
# durable as the other: qivconv and qivtool make every result durable before
# it takes its name; ImageMagick does not, so its run ends with one `sync`
# of the file system. Prints the median seconds, pictures a second and the
# ratios.
#
#   bench/batch.sh              # 1000 pictures, 5 runs
#   COUNT=200 RUNS=3 bench/batch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make libcli11-dev libstb-dev hyperfine imagemagick python3 >/dev/null
count=${COUNT:-1000}
runs=${RUNS:-5}
work=${BENCH_DIR:-$root/bench/out}/batch-$count
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
export PATH=$root/build-bench:$PATH
export MAGICK_CONFIGURE_PATH=$root/bench/magick

if [ ! -f "$work/art/p$((count - 1))_a.tga" ]; then
  mkdir -p "$work/art"
  python3 - "$work/art" "$count" <<'PY'
import os, struct, sys
folder, count = sys.argv[1], int(sys.argv[2])
w = h = 256
head = lambda kind, depth: bytes([0, 0, kind]) + bytes(9) + struct.pack("<HHBB", w, h, depth, 0)
for i in range(count):
    open(os.path.join(folder, "p%d.tga" % i), "wb").write(head(2, 24) + os.urandom(w * h * 3))
    open(os.path.join(folder, "p%d_a.tga" % i), "wb").write(head(3, 8) + os.urandom(w * h))
PY
fi
cd "$work"
rm -rf out-tool out-xargs out-magick
mkdir -p out-xargs out-magick
# The pictures without their masks, one a line, for xargs.
ls art | grep -v '_a\.tga$' | sed 's/\.tga$//' > names

json=$work/timing.json
median() {
  hyperfine -i -w 1 -r "$runs" --export-json "$json" "$1" >/dev/null 2>&1
  python3 -c "import json,sys; print('%.3f' % json.load(open(sys.argv[1]))['results'][0]['median'])" "$json"
}
tool=$(median "qivtool convert --quiet art --out-dir out-tool --mask-suffix _a -j 2")
xargs_qivconv=$(median "xargs -P2 -I{} qivconv 0 0 out-xargs/{}.qiv TGA '#art/{}.tga' TGA '#art/{}_a.tga' 0 <names >/dev/null")
magick=$(median "xargs -P2 -I{} convert art/{}.tga art/{}_a.tga -alpha off -compose CopyOpacity -composite rgba:out-magick/{}.raw <names && sync -f out-magick")
cmp -s out-tool/p0.qiv out-xargs/p0.qiv || { echo "qivtool and qivconv wrote other bytes"; exit 1; }
python3 - "$count" "$tool" "$xargs_qivconv" "$magick" <<'PY'
import sys
count = int(sys.argv[1]); tool, xq, magick = map(float, sys.argv[2:])
print("%d pictures of 256 x 256 with masks, two at a time, every result durable" % count)
print("%-28s %9s %12s %10s" % ("", "seconds", "pictures/s", "x qivtool"))
for name, t in (("qivtool convert -j2", tool), ("xargs -P2 qivconv", xq), ("xargs -P2 convert (+ sync)", magick)):
    print("%-28s %9.3f %12.0f %10.1f" % (name, t, count / t, t / tool))
PY
