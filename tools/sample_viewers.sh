#!/usr/bin/env bash
# Makes docs/viewers.png: the sample's result as the tests of the viewers'
# plug-ins saw it, a file manager's thumbnail (gdk-pixbuf's thumbnailer
# through the QIV loader) and GIMP's export of the layer it opened, each
# over a checkerboard so that the alpha shows. Run after a build in build/
# (or BUILD=DIR) that has the loader and the GIMP plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${BUILD:-build}" && pwd)
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
QIVCONV_SCREENSHOTS=$shots /usr/bin/python3 tests/pixbuf_test.py "$bin/qivtool" "$bin/libpixbufloader-qiv.so" . >/dev/null 2>&1
QIVCONV_SCREENSHOTS=$shots /usr/bin/python3 tests/gimp_test.py "$bin/qivtool" "$bin/file-qiv" . >/dev/null 2>&1
/usr/bin/python3 - "$shots" docs/viewers.png <<'PY'
import sys
from PIL import Image, ImageDraw
shots, out = sys.argv[1:]
pictures = [("a file manager's thumbnail", Image.open(f"{shots}/thumbnailer.png").convert("RGBA")),
            ("GIMP, the layer it opened", Image.open(f"{shots}/gimp.png").convert("RGBA").resize((128, 128), Image.NEAREST))]
sheet = Image.new("RGBA", (40 + 200 * len(pictures), 200), (255, 255, 255, 255))
draw = ImageDraw.Draw(sheet)
for i, (caption, picture) in enumerate(pictures):
    x = 40 + 200 * i
    for cy in range(0, 128, 8):
        for cx in range(0, 128, 8):
            draw.rectangle([x + cx, 24 + cy, x + cx + 7, 24 + cy + 7],
                           fill=(204, 204, 204, 255) if (cx + cy) // 8 % 2 else (255, 255, 255, 255))
    sheet.alpha_composite(picture, (x, 24))
    draw.text((x, 164), caption, fill=(0, 0, 0, 255))
sheet.convert("RGB").save(out, optimize=True)
PY
echo "made docs/viewers.png"
