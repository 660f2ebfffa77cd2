#!/usr/bin/env bash
# qivtool export of a 4096 x 4096 result as a PNG, smooth and noisy, against
# ImageMagick and Pillow writing the same pixels as a PNG (each at its own
# default level, and Pillow at zlib's fastest too), with the output's size.
# Another qivtool (an earlier build) can be timed beside this one.
#
#   bench/export_png.sh [BUILD_DIR] [OTHER_QIVTOOL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
other="${2:-}"
"$root/tools/need.sh" hyperfine python3-pil imagemagick
scratch="$(mktemp -d "${BENCH_DIR:-/tmp}/qivconv-export-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
/usr/bin/python3 - <<'EOF'
import random, struct
side = 4096
def write(name, pixels):
    open(name + ".rgba", "wb").write(pixels)
    # The result holds blue first: the bytes of red and blue swapped.
    swapped = bytearray(pixels)
    swapped[0::4], swapped[2::4] = pixels[2::4], pixels[0::4]
    open(name + ".qiv", "wb").write(b"QIV" + struct.pack("<Iii", side * side * 4, side, side) + b"\0" + swapped)
row = bytearray()
for x in range(side):
    row += bytes([x & 255, (x >> 4) & 255, 128, 255 if x < side - 64 else 0])
smooth = bytearray()
for y in range(side):
    r = bytearray(row)
    r[1::4] = bytes(((v + y) & 255) for v in r[1::4])
    smooth += r
write("smooth", bytes(smooth))
write("noisy", random.Random(7).randbytes(side * side * 4))
EOF
for kind in smooth noisy; do
  echo "== $kind, 4096 x 4096"
  commands=("$build/qivtool export $kind.qiv -o q-$kind.png")
  [ -n "$other" ] && commands+=("$other export $kind.qiv -o o-$kind.png")
  commands+=("convert-im6.q16 -size 4096x4096 -depth 8 rgba:$kind.rgba m-$kind.png"
             "/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGBA', (4096, 4096), open('$kind.rgba', 'rb').read()).save('p-$kind.png')\""
             "/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGBA', (4096, 4096), open('$kind.rgba', 'rb').read()).save('f-$kind.png', compress_level=1)\"")
  hyperfine -N -w 1 -r "${RUNS:-5}" "${commands[@]}" 2>/dev/null | grep -E "Time|^Benchmark|±" || hyperfine -w 1 -r "${RUNS:-5}" "${commands[@]}"
  for f in q o m p f; do [ -e "$f-$kind.png" ] && echo "  $f-$kind.png: $(stat -c %s "$f-$kind.png") bytes"; done
done
echo "(q: this qivtool; o: the other; m: ImageMagick; p: Pillow's default level; f: Pillow at level 1)"
