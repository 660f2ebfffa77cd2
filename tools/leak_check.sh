#!/usr/bin/env bash
# Runs whole conversions under valgrind and fails on any leak or memory
# error: a TGA picture with a mask, a BMP picture, and a BMP that fails;
# through qivtool, PNG pictures and masks (interlaced, the mask stored the
# other way round than its picture) and a damaged PNG.
# Blocks still reachable at exit (the C++ runtime keeps one for its own use)
# are not leaks.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/need.sh valgrind cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev python3 >/dev/null
cmake -S . -B build -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 fuzz/make_seeds.py >/dev/null
cp fuzz/corpus/bmp/rle8.bmp "$work/pic.bmp"
printf 'BM\x10\x00\x00\x00' > "$work/cut.bmp"
check() {
  valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=3 \
    ${tool:-build/qivconv} "$@" >/dev/null 2>"$work/valgrind.log" || [ $? -eq 1 ] || {
      cat "$work/valgrind.log"; echo "leak check failed: $*"; exit 1; }
  if grep -q "==[0-9]*==" "$work/valgrind.log"; then cat "$work/valgrind.log"; echo "leak check failed: $*"; exit 1; fi
}
check 0 0 "$work/a.qiv" TGA '#examples/hero.tga' TGA '#examples/hero_a.tga' 0
check 0 0 "$work/b.qiv" BMP "#$work/pic.bmp" '<NOONE>' '#' 0
check 0 0 "$work/c.qiv" BMP "#$work/cut.bmp" TGA '#examples/hero_a.tga' 0
check 0 1 "$work/d.qiv" TGA '#examples/hero.tga' '<NOONE>' '#' 0
# qivtool_check <convert's arguments>: the same through qivtool, one worker.
qivtool_check() { tool=build/qivtool check convert -j 1 "$@"; }
png=tests/fixtures/png
head -c 300 $png/rgba8.png > "$work/cut.png"
qivtool_check $png/rgba8.png --mask $png/grey8.png -o "$work/e.qiv"
qivtool_check $png/rgba8-interlaced.png --mask $png/palette4-trns.png -o "$work/f.qiv"
qivtool_check $png/grey16-trns.png -o "$work/g.qiv"
qivtool_check "$work/cut.png" -o "$work/h.qiv"
qivtool_check tests/fixtures/tga/pbm-cmap-rle.tga tests/fixtures/bmpsuite/q/rgba16-4444.bmp --out-dir "$work/out"
printf '\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0d\x00\x0b\x00\x18\x20' > "$work/top.tga"
head -c 429 /dev/zero >> "$work/top.tga"
qivtool_check "$work/top.tga" --mask $png/grey8.png -o "$work/i.qiv"
echo "leak check: no leaks, no memory errors"
