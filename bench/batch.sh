#!/usr/bin/env bash
# Many pictures at once. Two sets: 1000 TGA pictures of 256 x 256 and 20000
# of 16 x 16 (where the cost of each file dominates), each with an 8-bit
# mask. Times, as medians:
# - `qivtool convert -j2`;
# - the durable floor, bench/durable_floor.c: the least a durable batch must
#   do in one process (read every input whole, write as many bytes into as
#   many new files, one syncfs, one folder fsync);
# - the same floor through unnamed files named once complete (O_TMPFILE,
#   then linkat), as a result must be made to leave nothing half written;
# - for the 256 x 256 set, `xargs -P2` running qivconv once a picture, and
#   ImageMagick's convert through `xargs -P2` followed by one `sync`
#   (ImageMagick makes nothing durable by itself).
# Prints the seconds and qivtool's ratio to each.
#
# Then an incremental run with nothing to do: `qivtool convert --update`
# over 20000 pictures of 16 x 16 (half with masks) in 20 folders, against
# its floor, bench/stamp_floor.c: one lstat of every source and result.
#
#   bench/batch.sh                        # the three sets, 5 runs
#   COUNT=200 SMALL_COUNT=2000 NOOP_COUNT=2000 RUNS=3 bench/batch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ gcc make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev hyperfine imagemagick python3 >/dev/null
runs=${RUNS:-5}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
gcc -O2 -Wall -o build-bench/durable_floor bench/durable_floor.c
gcc -O2 -Wall -DUNNAMED -o build-bench/durable_floor_unnamed bench/durable_floor.c
gcc -O2 -Wall -o build-bench/stamp_floor bench/stamp_floor.c
export PATH=$root/build-bench:$PATH
export MAGICK_CONFIGURE_PATH=$root/bench/magick

# make_set FOLDER COUNT SIDE
make_set() {
  [ -f "$1/art/p$(($2 - 1))_a.tga" ] && return
  mkdir -p "$1/art"
  python3 - "$1/art" "$2" "$3" <<'PY'
import os, struct, sys
folder, count, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
head = lambda kind, depth: bytes([0, 0, kind]) + bytes(9) + struct.pack("<HHBB", side, side, depth, 0)
for i in range(count):
    open(os.path.join(folder, "p%d.tga" % i), "wb").write(head(2, 24) + os.urandom(side * side * 3))
    open(os.path.join(folder, "p%d_a.tga" % i), "wb").write(head(3, 8) + os.urandom(side * side))
PY
}

. "$root/bench/median.sh"

# run_set COUNT SIDE WITH_OTHERS
run_set() {
  local count=$1 side=$2 others=$3
  local work=${BENCH_DIR:-$root/bench/out}/batch-$count-$side
  make_set "$work" "$count" "$side"
  cd "$work"
  ls art | grep -v '_a\.tga$' | sed 's/\.tga$//' > names
  sed 's|^\(.*\)$|art/\1.tga\tart/\1_a.tga|' names > list
  local bytes=$((16 + side * side * 4))
  local fresh='rm -rf out-tool out-floor out-xargs out-magick; mkdir -p out-floor out-xargs out-magick; sync'
  local tool floor unnamed xq=nan magick=nan
  tool=$(median "qivtool convert --quiet art --out-dir out-tool --mask-suffix _a -j 2" "$fresh" -i)
  floor=$(median "durable_floor out-floor $bytes < list" "$fresh" -i)
  unnamed=$(median "durable_floor_unnamed out-floor $bytes < list" "$fresh" -i)
  if [ "$others" = yes ]; then
    xq=$(median "xargs -P2 -I{} qivconv 0 0 out-xargs/{}.qiv TGA '#art/{}.tga' TGA '#art/{}_a.tga' 0 <names >/dev/null" "$fresh" -i)
    magick=$(median "xargs -P2 -I{} convert art/{}.tga art/{}_a.tga -alpha off -compose CopyOpacity -composite rgba:out-magick/{}.raw <names && sync -f out-magick" "$fresh" -i)
  fi
  qivtool convert --quiet art --out-dir out-tool --mask-suffix _a -j 2
  qivconv 0 0 out-xargs/p0.qiv TGA '#art/p0.tga' TGA '#art/p0_a.tga' 0 >/dev/null || true
  cmp -s out-tool/p0.qiv out-xargs/p0.qiv || { echo "qivtool and qivconv wrote other bytes"; exit 1; }
  python3 - "$count" "$side" "$tool" "$floor" "$unnamed" "$xq" "$magick" <<'PY'
import sys
count, side = int(sys.argv[1]), int(sys.argv[2])
tool, floor, unnamed, xq, magick = map(float, sys.argv[3:])
print("%d pictures of %d x %d with masks, every result durable" % (count, side, side))
print("%-38s %9s %12s %12s" % ("", "seconds", "pictures/s", "qivtool / it"))
rows = (("qivtool convert -j2", tool), ("durable floor", floor), ("durable floor, unnamed files", unnamed),
        ("xargs -P2 qivconv", xq), ("xargs -P2 convert (+ sync)", magick))
for name, t in rows:
    if t == t:
        print("%-38s %9.3f %12.0f %12.2f" % (name, t, count / t, tool / t))
print()
PY
  cd "$root"
}

# run_noop COUNT: a no-op --update over COUNT pictures, against the floor.
run_noop() {
  local count=$1
  local work=${BENCH_DIR:-$root/bench/out}/noop-$count
  if [ ! -f "$work/art/d$(((count - 1) / 1000))/p$((count - 1)).tga" ]; then
    rm -rf "$work"
    python3 "$root/bench/make_tree.py" "$work/art" "$count"
  fi
  cd "$work"
  local run="qivtool convert --quiet art --out-dir out --mask-suffix _a --update"
  $run
  # Past the moments in which a stamp cannot tell an edit: the record then
  # holds stamps alone.
  sleep 2.1
  $run
  (find art -name '*.tga'; find out -name '*.qiv') >stamps
  local tool floor
  tool=$(median "$run" true -i)
  floor=$(median "stamp_floor < stamps" true -i)
  python3 - "$count" "$(wc -l <stamps)" "$tool" "$floor" <<'PY'
import sys
count, stamps = int(sys.argv[1]), int(sys.argv[2])
tool, floor = map(float, sys.argv[3:])
print("%d pictures (half with masks), nothing changed: %d sources and results" % (count, stamps))
print("%-38s %9s %12s" % ("", "seconds", "qivtool / it"))
print("%-38s %9.3f %12.2f" % ("qivtool convert --update", tool, 1.0))
print("%-38s %9.3f %12.2f" % ("one lstat each (the floor)", floor, tool / floor))
print()
PY
  cd "$root"
}

run_set "${COUNT:-1000}" 256 yes
run_set "${SMALL_COUNT:-20000}" 16 no
run_noop "${NOOP_COUNT:-20000}"
