#!/usr/bin/env bash
# An asset build of 2000 textures of 64 x 64 (half with masks) through
# Ninja, first build from nothing: one qivconv_convert rule a texture
# against one qivconv_convert_folder rule for the tree. Prints the seconds
# of each (medians) and their ratio.
#
#   bench/cmake_rules.sh
#   COUNT=500 RUNS=3 bench/cmake_rules.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev ninja-build hyperfine python3 >/dev/null
count=${COUNT:-2000}
runs=${RUNS:-5}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
work=${BENCH_DIR:-$root/bench/out}/cmake-rules-$count
rm -rf "$work"
cmake --install build-bench --prefix "$work/prefix" >/dev/null
python3 - "$work" "$count" <<'PY'
import os, struct, sys
work, count = sys.argv[1], int(sys.argv[2])
head = lambda kind, depth: bytes([0, 0, kind]) + bytes(9) + struct.pack("<HHBB", 64, 64, depth, 0)
art = os.path.join(work, "art")
rules = []
for i in range(count):
    d = os.path.join(art, "d%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "t%d.tga" % i), "wb").write(head(2, 24) + os.urandom(64 * 64 * 3))
    mask = ""
    if i % 2 == 0:
        open(os.path.join(d, "t%d_a.tga" % i), "wb").write(head(3, 8) + os.urandom(64 * 64))
        mask = " MASK TGA %s/t%d_a.tga" % (d, i)
    rules.append("qivconv_convert(OUTPUT textures/d%d/t%d.qiv PICTURE TGA %s/t%d.tga%s OUTPUT_VARIABLE textures)"
                 % (i // 100, i, d, i, mask))
head_cmake = "cmake_minimum_required(VERSION 3.20)\nproject(rules NONE)\nfind_package(qivconv REQUIRED)\n"
tail = "add_custom_target(textures ALL DEPENDS ${textures})\n"
for name, body in (("per-file", "\n".join(rules) + "\n"),
                   ("folder", "qivconv_convert_folder(OUTPUT_DIR textures SOURCE_DIR %s MASK_SUFFIX _a "
                              "OUTPUT_VARIABLE textures)\n" % art)):
    os.makedirs(os.path.join(work, name))
    open(os.path.join(work, name, "CMakeLists.txt"), "w").write(head_cmake + body + tail)
PY
. "$root/bench/median.sh"
declare -A seconds
for rule in per-file folder; do
  cmake -S "$work/$rule" -B "$work/build-$rule" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  seconds[$rule]=$(median "ninja -C '$work/build-$rule' -j2" \
    "ninja -C '$work/build-$rule' -t clean >/dev/null; rm -rf '$work/build-$rule/textures'; sync")
done
diff -r -x .qivtool-record.jsonl "$work/build-per-file/textures" "$work/build-folder/textures" >/dev/null ||
  { echo "the two rules made other results"; exit 1; }
python3 - "$count" "${seconds[per-file]}" "${seconds[folder]}" <<'PY'
import sys
count = int(sys.argv[1])
per_file, folder = map(float, sys.argv[2:])
print("%d textures of 64 x 64 (half with masks), first build under ninja -j2" % count)
print("%-38s %9s" % ("", "seconds"))
print("%-38s %9.3f" % ("qivconv_convert, a rule a texture", per_file))
print("%-38s %9.3f" % ("qivconv_convert_folder, one rule", folder))
print("the folder rule is %.1fx faster" % (per_file / folder))
PY
