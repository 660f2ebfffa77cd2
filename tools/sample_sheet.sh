#!/usr/bin/env bash
# Makes docs/sheet.png: the contact sheet of the bundled picture and a mixed
# tree with one result of each kind of problem, as headless Chromium shows
# it. Run from anywhere after a build in build/ (or BUILD=DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$(cd "${BUILD:-$root/build}" && pwd)
tools/need.sh chromium python3 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir art
cp "$root/examples/hero.tga" "$root/examples/hero_a.tga" art/
python3 - <<'PY'
import struct
def tga(kind, depth, w, h, pixels, descriptor=0):
    return bytes([0, 0, kind]) + bytes(9) + struct.pack('<HHBB', w, h, depth, descriptor) + pixels
def bmp(w, h, rows):
    dib = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(rows), 0, 0, 0, 0)
    return b'BM' + struct.pack('<IHHI', 14 + 40 + len(rows), 0, 0, 54) + dib + rows
w = h = 48
open('art/red.tga', 'wb').write(tga(2, 24, w, h, b'\x00\x00\xff' * (w * h)))
open('art/sky.bmp', 'wb').write(bmp(w, h, b''.join(bytes([255, int(200 * y / h), 40]) * w for y in range(h))))
open('art/glass.tga', 'wb').write(tga(2, 32, w, h, b''.join(bytes([255, 255, 255, int(255 * x / w)])
                                                          for y in range(h) for x in range(w))))
open('art/ghost.tga', 'wb').write(tga(2, 24, w, h, b'\x70\x90\x40' * (w * h)))
open('art/ghost_a.tga', 'wb').write(tga(3, 8, w, h, b'\x00' * (w * h)))
open('art/lone_a.tga', 'wb').write(tga(3, 8, w, h, bytes((x * 5) % 256 for y in range(h) for x in range(w))))
open('art/sign.tga', 'wb').write(tga(2, 24, w, h, b''.join((b'\x20\x20\xc0' if y < h // 3 else b'\xe0\xe0\xe0') * w
                                                          for y in range(h)), 0x20))
# A result cut short: 16 pixels announced, 5 there.
open('cut.qiv', 'wb').write(b'QIV' + (64).to_bytes(4, 'little') + (4).to_bytes(4, 'little') +
                            (4).to_bytes(4, 'little') + b'\0' + b'\x01' * 20)
PY
"$bin/qivtool" convert art --out-dir out --mask-suffix _a -q || true  # lone_a.tga has no picture
"$bin/qivtool" convert art/lone_a.tga -o out/lone_a.qiv -q             # converted alone: a mask as a picture
sleep 0.05
"$bin/qivconv" 0 0 out/sign.qiv TGA '#art/sign.tga' '<NOONE>' '#' 0 >/dev/null || true  # kept upside down
mv cut.qiv out/
"$bin/qivtool" sheet out -o sheet.html --mask-suffix _a
chromium --headless --no-sandbox --disable-gpu --virtual-time-budget=4000 --window-size=1000,720 \
  --screenshot="$root/docs/sheet.png" "file://$work/sheet.html" 2>/dev/null
echo "docs/sheet.png"
