#!/usr/bin/env bash
# Checks what a user gets: the man page is clean, `cmake --install` lays out
# the tool, its documents and the CMake package; an asset build converts
# with qivconv_convert (in parallel, only again what changed, failing on a
# picture that cannot be read); the Debian package passes lintian, installs
# and runs from the PATH; the Windows ZIP unpacks and runs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev ninja-build mandoc man-db lintian dpkg-dev file unzip python3 \
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info python3-dev python3-pil python3-setuptools python3-pip pkg-config libgimp2.0-dev gimp >/dev/null
work=$(mktemp -d)
# The package is installed for the check only: it goes again whatever happens.
cleanup() {
  if dpkg -s qivconv >/dev/null 2>&1; then dpkg -r gimp-plugin-qiv qiv-pixbuf-loader python3-qivconv libqiv-dev libqiv1 qivconv >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package check failed: $*" >&2; exit 1; }

echo "== man page"
mandoc -T lint -W warning docs/qivconv.1 docs/qivtool.1 || fail "mandoc reports warnings"
# The page says what it means in both renderers: the prompt, and the numbers
# each in their own quotes.
for render in "mandoc -a -T utf8 docs/qivconv.1" "man -l docs/qivconv.1"; do
  text=$(MANWIDTH=200 COLUMNS=200 $render 2>/dev/null | sed 's/.\x08//g' | tr -s ' \n' '  ')
  for want in "“Press any key to continue . . .”" "‘12’, ‘-1.5’, ‘2e3’ or ‘1d3’" "‘0.5’"; do
    grep -qF "$want" <<<"$text" || fail "$render does not show $want"
  done
done

echo "== install"
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-pkg -j"$(nproc)" >/dev/null
cmake --install build-pkg --prefix "$work/prefix" >/dev/null
for f in bin/qivconv bin/qivtool share/man/man1/qivconv.1 share/man/man1/qivtool.1 share/doc/qivconv/README.md share/doc/qivconv/LICENSE \
         share/doc/qivconv/docs/performance.md share/doc/qivconv/docs/qivtool.md share/cmake/qivconv/qivconvConfig.cmake; do
  [ -f "$work/prefix/$f" ] || fail "not installed: $f"
done

echo "== libqiv from the prefix, through pkg-config, shared and static"
tools/need.sh pkg-config gcc >/dev/null
pc=$(dirname "$(find "$work/prefix" -name qiv.pc)")
[ -n "$pc" ] || fail "not installed: qiv.pc"
mkdir -p "$work/libqiv"
pictures=(examples/hero.tga:examples/hero_a.tga tests/fixtures/bmp/*.bmp tests/fixtures/png/*.png tests/fixtures/tga/*.tga)
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Werror -Wno-format-truncation tests/libqiv_test.c $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs qiv) \
  -o "$work/libqiv/shared" || fail "a C program does not build against libqiv"
LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir qiv) \
  "$work/libqiv/shared" "$work/prefix/bin/qivtool" "$work/libqiv" "${pictures[@]}" || fail "libqiv from the prefix failed"
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir qiv)
# shellcheck disable=SC2046
gcc -std=c99 -DQIV_STATIC -Wno-format-truncation tests/libqiv_test.c $(PKG_CONFIG_PATH=$pc pkg-config --cflags qiv) \
  "$libdir/libqiv.a" $(PKG_CONFIG_PATH=$pc pkg-config --static --libs-only-l qiv | sed 's/-lqiv //') -o "$work/libqiv/static" ||
  fail "a C program does not link libqiv.a"
"$work/libqiv/static" "$work/prefix/bin/qivtool" "$work/libqiv" "${pictures[@]}" || fail "libqiv.a failed"

echo "== the Python module against the prefix: pip, with Debian's packages alone"
tools/need.sh python3-pip python3-setuptools python3-dev python3-pil >/dev/null
mkdir -p "$work/pysrc"
cp -r setup.py pyproject.toml LICENSE python "$work/pysrc/"
PKG_CONFIG_PATH=$pc /usr/bin/python3 -m pip install --quiet --no-build-isolation --no-index --target "$work/pymod" "$work/pysrc" \
  2>/dev/null || fail "pip does not build the Python module"
PYTHONPATH="$work/pymod" /usr/bin/python3 tests/python_test.py "$work/prefix/bin/qivtool" . || fail "the Python module from pip failed"

echo "== asset build with qivconv_convert"
cp -r examples "$work/art"
rm -f "$work/art"/*.qiv
cmake -S "$work/art/pipeline" -B "$work/pipeline" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pipeline" -j2 >/dev/null
out=$work/pipeline/textures
# The QIV bytes, from the pictures by hand: picture bytes with the mask as
# alpha (or the picture's own), the last row first.
python3 - "$work/art" "$out" <<'PY'
import struct, sys
art, out = sys.argv[1:]
pic = open(art + "/hero.tga", "rb").read()[18:]
mask = open(art + "/hero_a.tga", "rb").read()[18:]
def qiv(alpha):
    rows = []
    for y in reversed(range(64)):
        row = bytearray()
        for x in range(64):
            k = y * 64 + x
            row += pic[4 * k:4 * k + 3] + bytes([alpha(k)])
        rows.append(bytes(row))
    return b"QIV" + struct.pack("<Iii", 64 * 64 * 4, 64, 64) + b"\0" + b"".join(rows)
assert open(out + "/hero.qiv", "rb").read() == qiv(lambda k: mask[k]), "hero.qiv"
assert open(out + "/hero_opaque.qiv", "rb").read() == qiv(lambda k: pic[4 * k + 3]), "hero_opaque.qiv"
PY
[ "$(cmake --build "$work/pipeline" -j2)" = "ninja: no work to do." ] || fail "a second build converted again"
before=$(stat -c %Y.%y "$out/hero_opaque.qiv")
sleep 1
touch "$work/art/hero_a.tga"
cmake --build "$work/pipeline" -j2 | grep -q "Converting textures/hero.qiv" || fail "hero.qiv not made again"
[ "$(stat -c %Y.%y "$out/hero_opaque.qiv")" = "$before" ] || fail "hero_opaque.qiv made again"
# With Ninja and with Make, an output folder deleted between builds is made
# again by the tool.
cmake -S "$work/art/pipeline" -B "$work/pipeline-make" -G "Unix Makefiles" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pipeline-make" -j2 >/dev/null || fail "the Make build failed"
cmp -s "$work/pipeline-make/textures/hero.qiv" "$out/hero.qiv" || fail "the Make build wrote other bytes"
cp "$out/hero.qiv" "$work/hero-expected.qiv"
for build in pipeline pipeline-make; do
  rm -rf "$work/$build/textures"
  cmake --build "$work/$build" -j2 >"$work/rebuild.log" 2>&1 || { cat "$work/rebuild.log"; fail "$build: no build after its output folder went"; }
  cmp -s "$work/$build/textures/hero.qiv" "$work/hero-expected.qiv" || fail "$build: other bytes after its output folder went"
  [ -f "$work/$build/textures/hero_opaque.qiv" ] || fail "$build: the output folder was not made again"
done
# Every combination of kinds, through Ninja and Make: the same bytes as the
# tool run by hand.
python3 - "$work/art" <<'PY2'
import struct, sys
art = sys.argv[1]
def bmp(tga, out):
    data = open(tga, "rb").read()
    width, height, depth = struct.unpack("<HHB", data[12:17])
    pixels = data[18:]
    grey = depth == 8
    bits = 8 if grey else 24
    row = (width * bits // 8 + 3) & ~3
    table = b"".join(bytes((i, i, i, 0)) for i in range(256)) if grey else b""
    body = bytearray()
    for y in range(height):  # both store the bottom row first
        line = bytearray()
        for x in range(width):
            k = y * width + x
            line += pixels[k:k + 1] if grey else pixels[4 * k:4 * k + 3]
        body += line + bytes(row - len(line))
    offset = 14 + 40 + len(table)
    header = b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(body), 0, 0, 256 if grey else 0, 0)
    open(out, "wb").write(header + info + table + bytes(body))
bmp(art + "/hero.tga", art + "/hero.bmp")
bmp(art + "/hero_a.tga", art + "/hero_a.bmp")
PY2
for generator in Ninja "Unix Makefiles"; do
  build="$work/mixed-${generator// /-}"
  cmake -S "$work/art/pipeline" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DPIPELINE_MIXED_KINDS=ON >/dev/null
  cmake --build "$build" -j2 >"$work/mixed.log" 2>&1 || { cat "$work/mixed.log"; fail "$generator: mixed kinds did not build"; }
  for pair in "tga_bmp hero.tga hero_a.bmp" "bmp_tga hero.bmp hero_a.tga"; do
    set -- $pair
    "$work/prefix/bin/qivtool" convert --quiet "$work/art/$2" --mask "$work/art/$3" -o "$work/$1.qiv"
    cmp -s "$build/textures/$1.qiv" "$work/$1.qiv" || fail "$generator: $1.qiv is not what qivtool makes by hand"
  done
done
cmp -s "$work/tga_bmp.qiv" "$out/hero.qiv" || fail "a BMP mask gave other bytes than the same mask as a TGA"

# A failing rule fails the build with the tool's own line, as the tool printed it.
cmake -S "$work/art/pipeline" -B "$work/broken" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DPIPELINE_BROKEN_RULE=ON >/dev/null
if cmake --build "$work/broken" -j2 >"$work/broken.log" 2>&1; then fail "a rule with a picture that is no TGA built"; fi
"$work/prefix/bin/qivtool" convert --quiet --type tga "$work/art/pipeline/CMakeLists.txt" -o "$work/direct.qiv" \
  >"$work/direct.log" 2>&1 && fail "qivtool converted a picture that is no TGA"
grep -qxF "$(cat "$work/direct.log")" "$work/broken.log" || { cat "$work/broken.log"; fail "the failed rule did not show the tool's line unchanged"; }
[ -f "$work/broken/textures/hero.qiv" ] || fail "the good rules beside the broken one were not built"

# The per-file rule with a PNG, a picture of any kind (AUTO) and names
# CMake takes no output of ('#'): the same bytes as the tool by hand.
python3 - "$work/art" <<'PY3'
import struct, sys, zlib
art = sys.argv[1]
data = open(art + "/hero.tga", "rb").read()
pixels = data[18:]
rows = b""
for y in reversed(range(64)):  # a PNG holds the top row first
    row = bytearray(b"\0")
    for x in range(64):
        b, g, r, a = pixels[4 * (y * 64 + x):4 * (y * 64 + x) + 4]
        row += bytes((r, g, b, a))
    rows += bytes(row)
chunk = lambda kind, body: struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 6, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(art + "/odd #1 $x.png", "wb").write(png)
PY3
for generator in Ninja "Unix Makefiles"; do
  build="$work/odd-${generator// /-}"
  cmake -S "$work/art/pipeline" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DPIPELINE_ODD_NAMES=ON >"$work/odd.log" 2>&1 || { cat "$work/odd.log"; fail "$generator: rules for odd names do not generate"; }
  cmake --build "$build" -j2 >"$work/odd.log" 2>&1 || { cat "$work/odd.log"; fail "$generator: rules for odd names did not build"; }
  "$work/prefix/bin/qivtool" convert --quiet "$work/art/odd #1 \$x.png" --mask "$work/art/hero_a.tga" -o "$work/odd.qiv"
  cmp -s "$build/textures/odd #1.qiv" "$work/odd.qiv" || fail "$generator: the PNG rule wrote other bytes"
  cmp -s "$build/textures/auto.qiv" "$work/odd.qiv" || fail "$generator: the AUTO rule wrote other bytes"
  [ -z "$(cmake --build "$build" -j2 | grep Converting)" ] || fail "$generator: odd names converted again"
done

echo "== asset build with qivconv_convert_folder"
# One rule for a tree, through Ninja and Make: each change below runs it
# and leaves the results one qivtool run into a fresh folder makes; a build
# with nothing changed does nothing.
tree=$work/tree
mkdir -p "$tree/art/sub dir"
cp examples/hero.tga examples/hero_a.tga "$tree/art/"
cp examples/hero.tga "$tree/art/sub dir/sky #1.tga"
cat >"$tree/CMakeLists.txt" <<'CMK'
cmake_minimum_required(VERSION 3.20)
project(tree NONE)
find_package(qivconv REQUIRED)
qivconv_convert_folder(OUTPUT_DIR textures SOURCE_DIR art MASK_SUFFIX _a OUTPUT_VARIABLE textures)
add_custom_target(textures ALL DEPENDS ${textures})
CMK
# same_as_clean BUILD WHAT: the build's results are those of a clean run.
same_as_clean() {
  rm -rf "$work/clean"
  "$work/prefix/bin/qivtool" convert --quiet "$tree/art" --out-dir "$work/clean" --mask-suffix _a
  diff -r -x .qivtool-record.jsonl "$work/clean" "$1/textures" >/dev/null || { ls -R "$1/textures"; fail "$2: other results than a clean run"; }
}
# built BUILD: whether the rule ran.
built() {
  local log
  log=$(cmake --build "$1" -j2 2>&1) || { echo "$log"; fail "the build failed"; }
  grep -q "Converting the pictures" <<<"$log"
}
for generator in Ninja "Unix Makefiles"; do
  build="$work/tree-${generator// /-}"
  cmake -S "$tree" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  built "$build" || fail "$generator: the first build did not convert"
  same_as_clean "$build" "$generator, first build"
  ! built "$build" || fail "$generator: a build with nothing changed converted"
  [ "$generator" != Ninja ] || [ "$(cmake --build "$build")" = "ninja: no work to do." ] || fail "Ninja: work to do"
  sleep 1
  printf '\x01' | dd of="$tree/art/hero_a.tga" bs=1 seek=40 conv=notrunc 2>/dev/null
  built "$build" || fail "$generator: a mask changed, no run"
  same_as_clean "$build" "$generator, a mask changed"
  cp -p "$tree/art/hero.tga" "$tree/art/sub dir/new.tga"
  built "$build" || fail "$generator: a picture added, no run"
  same_as_clean "$build" "$generator, a picture added"
  cp -p "$tree/art/hero_a.tga" "$tree/art/sub dir/sky #1_a.tga"
  built "$build" || fail "$generator: a mask added, no run"
  same_as_clean "$build" "$generator, a mask added"
  rm "$tree/art/sub dir/new.tga"
  built "$build" || fail "$generator: a picture deleted, no run"
  same_as_clean "$build" "$generator, a picture deleted"
  [ ! -e "$build/textures/sub dir/new.qiv" ] || fail "$generator: a deleted picture's result stayed"
  # Back as it was, for the other generator.
  rm "$tree/art/sub dir/sky #1_a.tga"
  cp examples/hero_a.tga "$tree/art/"
done

echo "== Debian packages"
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/qivconv_*.deb)
debs=("$deb" build-pkg/libqiv1_*.deb build-pkg/libqiv-dev_*.deb build-pkg/python3-qivconv_*.deb build-pkg/qiv-pixbuf-loader_*.deb
      build-pkg/gimp-plugin-qiv_*.deb)
for d in "${debs[@]}"; do
  [ -f "$d" ] || fail "no package $d"
  lintian --fail-on error --suppress-tags no-manual-page "$d" || fail "lintian reports errors in $d"
done
dpkg -i "${debs[@]}" >/dev/null
# The library and the module as installed: a C program through pkg-config, and Python.
# shellcheck disable=SC2046
gcc -std=c99 -Wno-format-truncation tests/libqiv_test.c $(pkg-config --cflags --libs qiv) -o "$work/libqiv-deb" ||
  fail "a C program does not build against the installed libqiv-dev"
mkdir -p "$work/libqiv-deb-scratch"
"$work/libqiv-deb" /usr/bin/qivtool "$work/libqiv-deb-scratch" examples/hero.tga:examples/hero_a.tga tests/fixtures/png/*.png ||
  fail "libqiv from the packages failed"
(cd "$work" && /usr/bin/python3 -c "import qivconv, qivconv.pillow; assert qivconv.version == '1.0.0'") ||
  fail "the installed Python module does not load"
# The loader as the system finds it: the triggers put it in the loaders' cache
# and the type in the MIME database, and the thumbnailer makes a thumbnail.
grep -q libpixbufloader-qiv.so /usr/lib/*/gdk-pixbuf-2.0/2.10.0/loaders.cache || fail "the loaders' cache lacks the QIV loader"
[ -f /usr/share/mime/image/x-qiv.xml ] || fail "the MIME database lacks image/x-qiv"
qivtool convert --quiet examples/hero.tga -o "$work/thumbed.qiv" && gdk-pixbuf-thumbnailer -s 32 "$work/thumbed.qiv" "$work/thumb.png" &&
  file "$work/thumb.png" | grep -q "PNG image data, 32 x 32" || fail "the installed thumbnailer made no thumbnail"
(cd "$work/art" && qivconv 0 0 "$work/from-path.qiv" TGA '#hero.tga' TGA '#hero_a.tga' 0 || true) >"$work/deb.log"
grep -q "^ DONE: Convert Successful!$" "$work/deb.log" || { cat "$work/deb.log"; fail "the installed tool did not convert"; }
cmp -s "$work/from-path.qiv" "$out/hero.qiv" || fail "the installed tool wrote other bytes"
qivtool convert --quiet "$work/art/hero.tga" --mask "$work/art/hero_a.tga" -o "$work/tool-from-path.qiv" ||
  fail "the installed qivtool did not convert"
cmp -s "$work/tool-from-path.qiv" "$out/hero.qiv" || fail "the installed qivtool wrote other bytes"
[ -f /usr/share/man/man1/qivconv.1.gz ] && [ -f /usr/share/man/man1/qivtool.1.gz ] || fail "no compressed man pages"
dpkg -r gimp-plugin-qiv qiv-pixbuf-loader python3-qivconv libqiv-dev libqiv1 qivconv >/dev/null
! command -v qivconv >/dev/null || fail "qivconv still installed after removal"

echo "== Windows ZIP"
if [ -f build-win/CPackConfig.cmake ]; then
  tools/need.sh zip wine wine64 >/dev/null
  (cd build-win && cpack -G ZIP >/dev/null)
  zip=$(ls build-win/qivconv-*-win64.zip)
  unzip -q "$zip" -d "$work/zip"
  exe=$(ls "$work"/zip/*/qivconv.exe)
  folder=$(dirname "$exe")
  for f in qivtool.exe qiv.dll libqiv.dll.a libqiv.a include/qiv.h qiv_wic.dll register-qiv-wic.bat unregister-qiv-wic.bat \
           README-Windows.txt README.md LICENSE convert-folder.bat \
           hero.tga hero_a.tga cmake/qivconvConfig.cmake cmake/qivTargets.cmake \
           docs/qivtool.md docs/qivconv.md; do
    [ -f "$folder/$f" ] || fail "$f missing from the ZIP"
  done
  for f in README-Windows.txt README.md LICENSE convert-folder.bat register-qiv-wic.bat docs/qivtool.md; do
    [ "$(grep -c $'\r$' "$folder/$f")" = "$(wc -l <"$folder/$f")" ] || fail "$f in the ZIP has lines without CR LF"
  done
  # The batch file converts a folder whose name has a space, picture with mask.
  mkdir "$work/zip art"
  cp "$folder/hero.tga" "$folder/hero_a.tga" "$work/zip art/"
  (cd "$folder" && WINEDEBUG=-all wine cmd /c convert-folder.bat "Z:${work//\//\\}\\zip art") >"$work/bat.log" 2>/dev/null ||
    { cat "$work/bat.log"; fail "convert-folder.bat failed"; }
  cmp -s "$work/zip art/hero.qiv" "$out/hero.qiv" || { cat "$work/bat.log"; fail "convert-folder.bat wrote other bytes"; }
  # Names are data: none of them runs as a command, loses a character or
  # stops the loop; a picture that cannot be read is reported, exit 1.
  hostile="$work/hostile names"
  mkdir "$hostile"
  for name in keep "Tom & Jerry" "x&del keep.tga&rem " "50%off" "a^b" "bang!" "(paren)" "Grüße" "two  spaces"; do
    cp "$folder/hero.tga" "$hostile/$name.tga"
  done
  cp "$folder/hero_a.tga" "$hostile/Tom & Jerry_a.tga"
  echo junk >"$hostile/bad.tga"
  status=0
  (cd "$folder" && WINEDEBUG=-all wine cmd /c convert-folder.bat "Z:${hostile//\//\\}") >"$work/hostile.log" 2>/dev/null || status=$?
  [ "$status" = 1 ] || { cat "$work/hostile.log"; fail "convert-folder.bat: exit $status with a picture that cannot be read"; }
  tr -d '\r' <"$work/hostile.log" | grep -qxF "not converted: \"Z:${hostile//\//\\}\\bad.tga\"" ||
    { cat "$work/hostile.log"; fail "convert-folder.bat did not report the picture it could not convert"; }
  for picture in "$hostile"/*.tga; do
    case "$picture" in *_a.tga|*/bad.tga) continue;; esac
    [ -f "${picture%.tga}.qiv" ] || { cat "$work/hostile.log"; fail "convert-folder.bat did not convert $picture"; }
  done
  [ "$(ls "$hostile" | wc -l)" = 20 ] || { ls "$hostile"; fail "convert-folder.bat made or removed other files"; }
  cmp -s "$hostile/Tom & Jerry.qiv" "$out/hero.qiv" || fail "convert-folder.bat did not take the mask of a name with &"
  [ -f "$hostile/keep.tga" ] || fail "a name ran as a command"
  (cd "$work/art" && WINEDEBUG=-all wine "$exe" 0 0 zip.qiv TGA '#hero.tga' TGA '#hero_a.tga' 0 || true) >"$work/zip.log" 2>/dev/null
  tr -d '\r' <"$work/zip.log" | grep -q "^ DONE: Convert Successful!$" || { cat "$work/zip.log"; fail "the ZIP's exe did not convert"; }
  cmp -s "$work/art/zip.qiv" "$out/hero.qiv" || fail "the ZIP's exe wrote other bytes"
  (cd "$work/art" && WINEDEBUG=-all wine "$folder/qivtool.exe" convert --quiet hero.tga --mask hero_a.tga -o zip-tool.qiv) \
    >/dev/null 2>&1 || fail "the ZIP's qivtool.exe did not convert"
  cmp -s "$work/art/zip-tool.qiv" "$out/hero.qiv" || fail "the ZIP's qivtool.exe wrote other bytes"
else
  echo "no Windows build (build-win): run tools/test.sh first"
fi
echo "package check: all good"
