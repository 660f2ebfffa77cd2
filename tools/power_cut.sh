#!/usr/bin/env bash
# Power-cut check of the result file (needs root and a loop device): on a
# fresh ext4 file system, with an earlier result and without one, converts
# a picture, copies the disk image a moment later as a power cut would
# leave it, repairs the copy with e2fsck and looks at the result there: it
# must be the earlier result or the new one, never zeros or a mix.
#
# Then the same for a qivtool batch (60 pictures with masks in three
# folders, -j 2): every result it reported converted must be whole on the
# repaired copy, none zeros, none missing; and every result the record of
# the run names (each line that holds) must be whole, also when the copy is
# taken while the batch is still running.
#
# The file system is mounted with data=writeback: names are journalled
# without waiting for the data, so only the tool's own flushes keep a name
# from pointing at zeros (with the default data=ordered, a folder's fsync
# would flush the data too and hide a missing one).
#
# The copy is taken 1 s after the run (before ext4 commits its journal, 5 s)
# and 7 s after it (after the commit: a result whose data never reached the
# disk then reads as zeros).
#
#   tools/power_cut.sh            # 2 rounds of each
#   ROUNDS=5 DELAYS="1 3 7" tools/power_cut.sh
#   QIVCONV=/other/build/qivconv tools/power_cut.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" -eq 0 ] || { echo "power_cut.sh needs root (mount, loop devices)" >&2; exit 2; }
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev e2fsprogs python3 >/dev/null
rounds=${ROUNDS:-2}
delays=${DELAYS:-"1 7"}

cmake -S . -B build -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
tool=${QIVCONV:-$root/build/qivconv}
batch_tool=${QIVTOOL:-$root/build/qivtool}

work=$(mktemp -d)
trap 'umount "$work/mnt" 2>/dev/null || true; umount "$work/check" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/mnt" "$work/check"
# A 2048 x 2048 picture: a result of 16 MiB.
python3 - "$work" <<'PY'
import os, sys, struct
w = h = 2048
header = bytes([0, 0, 2]) + bytes(9) + struct.pack("<HHBB", w, h, 24, 0)
open(os.path.join(sys.argv[1], "pic.tga"), "wb").write(header + os.urandom(w * h * 3))
PY
expected=$work/expected.qiv
"$tool" 0 0 "$expected" TGA "#$work/pic.tga" "<NOONE>" "#" 0 >/dev/null || true
# The batch: 256 x 256 pictures with masks in three folders.
python3 - "$work/art" <<'PY'
import os, sys, struct
w = h = 256
head = lambda kind, depth: bytes([0, 0, kind]) + bytes(9) + struct.pack("<HHBB", w, h, depth, 0)
for i in range(60):
    folder = os.path.join(sys.argv[1], "abc"[i % 3])
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, "p%d.tga" % i), "wb").write(head(2, 24) + os.urandom(w * h * 3))
    open(os.path.join(folder, "p%d_a.tga" % i), "wb").write(head(3, 8) + os.urandom(w * h))
PY
"$batch_tool" convert "$work/art" --out-dir "$work/expected-batch" --mask-suffix _a --quiet

# A fresh file system mounted at mnt.
fresh_disk() {
  img=$work/disk.img
  rm -f "$img"
  truncate -s 96M "$img"
  mkfs.ext4 -q -F "$img"
  mount -o loop,data=writeback "$img" "$work/mnt"
}

# The power cut: the disk as it is now, without what is still only in
# memory, repaired and mounted at check.
power_cut() {
  cp "$img" "$work/cut.img"
  umount "$work/mnt"
  e2fsck -fy "$work/cut.img" >/dev/null 2>&1 || true
  mount -o loop,ro "$work/cut.img" "$work/check"
}

# record_check OUT: how many results the record in OUT names, each whole,
# or what is wrong.
record_check() {
  python3 - "$1" "$work/expected-batch" <<'PY'
import json, os, sys, zlib
out, expected = sys.argv[1:]
named, bad = 0, []
try:
    lines = open(os.path.join(out, ".qivtool-record.jsonl"), "rb").read().split(b"\n")
except FileNotFoundError:
    lines = []
results = {}
for line in lines[1:]:
    at = line.rfind(b', "check": "')
    if at < 0 or line[at + 12:at + 20].decode() != "%08x" % zlib.crc32(line[:at]):
        continue  # a line a power cut cut short: not believed
    entry = json.loads(line)
    if "removed" in entry:
        results.pop(entry["removed"], None)
    else:
        results[entry["result"]] = entry
for result in results:
    path = os.path.join(out, result)
    if not os.path.exists(path) or open(path, "rb").read() != open(os.path.join(expected, result), "rb").read():
        bad.append(result)
print("%d named, not whole: %s" % (len(results), " ".join(bad)) if bad else len(results))
PY
}

pass=0
fail=0
for delay in $delays; do
for earlier in yes no; do
  for round in $(seq "$rounds"); do
    fresh_disk
    cp "$work/pic.tga" "$work/mnt/pic.tga"
    [ $earlier = yes ] && head -c 1000 /dev/urandom > "$work/mnt/out.qiv"
    [ $earlier = yes ] && cp "$work/mnt/out.qiv" "$work/earlier.qiv"
    sync
    # The tool's exit status is 1 whatever happens: its closing line tells.
    report=$("$tool" 0 0 "$work/mnt/out.qiv" TGA "#$work/mnt/pic.tga" "<NOONE>" "#" 0 || true)
    grep -q "DONE: Convert Successful" <<<"$report"
    sleep "$delay"
    power_cut
    verdict=zeros-or-mix
    if [ -f "$work/check/out.qiv" ] && cmp -s "$work/check/out.qiv" "$expected"; then
      verdict=new
    elif [ $earlier = yes ] && [ -f "$work/check/out.qiv" ] && cmp -s "$work/check/out.qiv" "$work/earlier.qiv"; then
      verdict=earlier
    elif [ $earlier = no ] && [ ! -e "$work/check/out.qiv" ]; then
      verdict=none
    fi
    umount "$work/check"
    rm -f "$work/cut.img"
    echo "copied after ${delay} s, earlier result: $earlier, round $round: $verdict"
    if [ $verdict = zeros-or-mix ]; then fail=$((fail + 1)); else pass=$((pass + 1)); fi
  done
done
done
for delay in $delays; do
  for round in $(seq "$rounds"); do
    fresh_disk
    cp -r "$work/art" "$work/mnt/art"
    sync
    "$batch_tool" convert "$work/mnt/art" --out-dir "$work/mnt/out" --mask-suffix _a -j 2 >"$work/lines"
    sleep "$delay"
    power_cut
    reported=0
    lost=0
    while read -r result; do
      reported=$((reported + 1))
      relative=${result#"$work/mnt/out/"}
      cmp -s "$work/check/out/$relative" "$work/expected-batch/$relative" || lost=$((lost + 1))
    done < <(sed -n 's/^converted .* -> \(.*\) ([0-9]* x [0-9]*, [0-9]* bytes)$/\1/p' "$work/lines")
    named=$(record_check "$work/check/out")
    umount "$work/check"
    rm -f "$work/cut.img"
    verdict=whole
    [ "$named" = 60 ] || verdict="the record: $named"
    [ "$reported" -eq 60 ] || verdict="only $reported reported"
    [ "$lost" -eq 0 ] || verdict="$lost of $reported lost or not whole"
    echo "qivtool batch, copied after ${delay} s, round $round: $verdict"
    if [ "$verdict" = whole ]; then pass=$((pass + 1)); else fail=$((fail + 1)); fi
  done
done
# Cut while the batch runs (five times the pictures, one thread, copied a
# little later each round: some results named, not all): what the record
# names is whole.
mkdir "$work/art5"
for k in 1 2 3 4 5; do cp -r "$work/art" "$work/art5/$k"; done
rm -rf "$work/expected-batch"
"$batch_tool" convert "$work/art5" --out-dir "$work/expected-batch" --mask-suffix _a --quiet
for round in $(seq "$rounds"); do
  fresh_disk
  cp -r "$work/art5" "$work/mnt/art"
  sync
  "$batch_tool" convert "$work/mnt/art" --out-dir "$work/mnt/out" --mask-suffix _a -j 1 >/dev/null &
  sleep "$(awk "BEGIN { print 0.15 * $round }")"
  cp "$img" "$work/cut.img"
  wait
  umount "$work/mnt"
  e2fsck -fy "$work/cut.img" >/dev/null 2>&1 || true
  mount -o loop,ro "$work/cut.img" "$work/check"
  named=$(record_check "$work/check/out")
  umount "$work/check"
  rm -f "$work/cut.img"
  echo "qivtool batch, copied while it ran, round $round: the record names $named"
  case "$named" in *whole*) fail=$((fail + 1));; *) pass=$((pass + 1));; esac
done
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
