#!/usr/bin/env bash
# qivtool against its peers on real pictures: the PNGs that a few of
# Debian's data packages ship (a game's sprites and textures, tilesets, an
# icon theme), each turned into four bytes a pixel by
#   qivtool convert (its default -j: one converting thread a core; results durable and named)
#   Pillow in two processes (open, RGBA, a QIV written; nothing made durable)
#   ImageMagick's mogrify in two processes (-format rgba: raw pixels; nothing made durable)
#   ffmpeg, a process a picture, two at a time (-f rawvideo -pix_fmt bgra),
#     on every tenth picture (a process a picture takes long), against
#     qivtool on the same tenth
# on tmpfs (the tools' own work) and on the disk (the peers also with a
# sync after them, for the durability qivtool gives). Prints the median of
# RUNS runs, taken in turn, the ratio to qivtool and the peak memory of
# the largest process.
#
#   bench/peers.sh
#   RUNS=3 bench/peers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev python3-pil imagemagick ffmpeg time >/dev/null
runs=${RUNS:-3}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
tool=$root/build-bench/qivtool

# The packages, fetched and unpacked here (not installed).
packages="pingus-data extremetuxracer-data freeciv-data adwaita-icon-theme"
cache=$root/bench/out/peers-debs
mkdir -p "$cache"
chmod 777 "$cache"  # apt fetches as its own user
(cd "$cache" && for p in $packages; do ls "$p"_*.deb >/dev/null 2>&1 || apt-get download -q "$p" >/dev/null; done)

work=$(mktemp -d "$root/bench/out/peers-XXXXXX")
shm=$(mktemp -d /dev/shm/qivconv-peers-XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
for deb in "$cache"/*.deb; do dpkg-deb -x "$deb" "$work/unpacked"; done
# One flat folder of the PNGs, each under a name of its own.
mkdir "$work/set"
find "$work/unpacked" -type f -iname '*.png' -print0 | sort -z |
  awk -v RS='\0' -v ORS='\0' '{ print }' | {
    n=0
    while IFS= read -r -d '' f; do
      cp "$f" "$work/set/$(printf %05d $n).png"
      n=$((n + 1))
    done
  }
rm -rf "$work/unpacked"
count=$(ls "$work/set" | wc -l)
bytes=$(du -sb "$work/set" | cut -f1)
echo "$count PNGs, $((bytes / 1000000)) MB, from: $packages"

cat >"$work/pillow.py" <<'PY'
import struct, sys
from PIL import Image
out = sys.argv[1]
for path in sys.argv[2:]:
    image = Image.open(path).convert("RGBA")
    w, h = image.size
    pixels = image.tobytes("raw", "BGRA")
    name = path.rsplit("/", 1)[1][:-4]
    with open(f"{out}/{name}.qiv", "wb") as f:
        f.write(b"QIV" + struct.pack("<Iii", (w * h * 4) & 0xFFFFFFFF, w, h) + b"\0" + pixels)
PY

# Runs `$1` (a command line reading $set and writing into $out) with a
# fresh $out; prints "seconds peak-kB".
run() {
  local set=$1 out=$2 command=$3
  rm -rf "$out"
  mkdir -p "$out"
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" bash -c "set=$set; out=$out; $command" >/dev/null 2>&1
  cat "$work/time"
}

declare -A commands=(
  [qivtool]='"'"$tool"'" convert "$set" --out-dir "$out" -q'
  [pillow]='ls "$set"/*.png | xargs -P 2 -n 200 /usr/bin/python3 "'"$work"'/pillow.py" "$out"'
  [mogrify]='ls "$set"/*.png | xargs -P 2 -n 200 mogrify -path "$out" -depth 8 -format rgba'
  [ffmpeg]='ls "$set"/*.png | xargs -P 2 -I{} sh -c '"'"'f={}; ffmpeg -v error -y -i "$f" -f rawvideo -pix_fmt bgra "$0/$(basename "$f" .png).raw"'"'"' "$out"'
)
measure() {
  local place=$1 set=$2 outbase=$3 synced=$4 order=$5
  declare -A times memory
  for ((r = 0; r < runs; r++)); do
    for name in $order; do
      local command=${commands[$name]}
      [ "$synced" = 1 ] && [ "$name" != qivtool ] && command="$command; sync"
      read -r t m < <(run "$set" "$outbase/$name" "$command")
      times[$name]+="$t "
      memory[$name]=$m
    done
  done
  local base
  base=$(printf '%s\n' ${times[qivtool]} | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  for name in $order; do
    local median
    median=$(printf '%s\n' ${times[$name]} | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    printf '%-28s %-8s %7.2f s  %5.2fx qivtool  peak %6d kB\n' "$place" "$name" "$median" \
      "$(echo "$median / $base" | bc -l)" "${memory[$name]}"
  done
}

mkdir "$work/tenth"
ls "$work/set" | awk 'NR % 10 == 1' | while read -r f; do cp "$work/set/$f" "$work/tenth/"; done
cp -r "$work/set" "$work/tenth" "$shm/"
measure "tmpfs" "$shm/set" "$shm/out" 0 "qivtool pillow mogrify"
measure "tmpfs, a tenth" "$shm/tenth" "$shm/out" 0 "qivtool ffmpeg"
measure "disk" "$work/set" "$work/out" 0 "qivtool pillow mogrify"
measure "disk, peers then sync" "$work/set" "$work/out" 1 "qivtool pillow mogrify"
measure "disk, a tenth, then sync" "$work/tenth" "$work/out" 1 "qivtool ffmpeg"
