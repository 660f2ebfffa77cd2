#!/usr/bin/env bash
# Results that travel, over 20000 pictures of 16 x 16 (half with masks) in
# 20 folders. Medians of each, on the machine as it is:
# - a fresh checkout (every picture copied anew: new files, new times) with
#   the output folder restored by `tar -p` (new files, the old times): the
#   --update that follows, against the floor of reading and hashing every
#   source and result once (bench/hash_floor.c), and against a cold build;
# - a no-op --update against Ninja's no-op over the same pictures (one edge
#   a result), side by side, alternated pair by pair;
# - a full run into an empty output folder from a warm --cache, against
#   copying the results with `cp -r --reflink=auto`.
#
#   bench/travel.sh
#   COUNT=2000 RUNS=3 bench/travel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/need.sh cmake g++ gcc make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev hyperfine ninja-build python3 >/dev/null
runs=${RUNS:-5}
count=${COUNT:-20000}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
gcc -O2 -Wall -o build-bench/hash_floor bench/hash_floor.c
export PATH=$root/build-bench:$PATH
work=${BENCH_DIR:-$root/bench/out}/travel-$count
if [ ! -f "$work/source/d$(((count - 1) / 1000))/p$((count - 1)).tga" ]; then
  rm -rf "$work"
  python3 "$root/bench/make_tree.py" "$work/source" "$count"
fi
cd "$work"
. "$root/bench/median.sh"
run="qivtool convert --quiet art --out-dir out --mask-suffix _a --update"

# The output folder as a first machine made it, archived with its times.
rm -rf art out && cp -r source art && $run && tar -cpf out.tar out
fresh="rm -rf art out && cp -r source art && tar -xpf out.tar"
restored=$(median "$run" "$fresh" -i)
eval "$fresh"
(find art -name '*.tga'; find out -name '*.qiv') >files
floor=$(median "hash_floor < files" "$fresh" -i)
cold=$(median "$run" "rm -rf out" -i)
eval "$fresh" && $run >/dev/null
converted=$(eval "$fresh" >/dev/null && qivtool convert art --out-dir out --mask-suffix _a --update --json 2>&1 |
  python3 -c "import json,sys; print([json.loads(l) for l in sys.stdin if l.startswith('{\"summary')][0]['summary']['converted'])")

# Ninja's no-op: one edge a result, its picture and mask the inputs.
python3 - "$count" <<'PY'
import sys
count = int(sys.argv[1])
with open("build.ninja", "w") as out:
    out.write("rule made\n  command = touch $out\n")
    for i in range(count):
        d = "d%d" % (i // 1000)
        mask = " art/%s/p%d_a.tga" % (d, i) if i % 2 == 0 else ""
        out.write("build out/%s/p%d.qiv: made art/%s/p%d.tga%s\n" % (d, i, d, i, mask))
PY
cp -r out out.ninja-saved
ninja -f build.ninja >/dev/null
rm -rf out && mv out.ninja-saved out
$run && sleep 2.1 && $run
ninja -f build.ninja >/dev/null
# The median of the pairs' ratios, each pair one run of each in turn.
noop=$(python3 - "$runs" "$run" "ninja -f build.ninja" <<'PY'
import statistics, subprocess, sys, time
runs, a, b = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3].split()
def wall(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start
wall(a), wall(b)
print("%.4f" % statistics.median(wall(a) / wall(b) for _ in range(max(runs, 5))))
PY
)
noop_tool=$(median "$run" true -i)
noop_ninja=$(median "ninja -f build.ninja" true -i)

# A warm cache, and copying the results.
rm -rf cache out-cache && qivtool convert --quiet art --out-dir out-cache --mask-suffix _a --cache cache
cached=$(median "qivtool convert --quiet art --out-dir out-cache --mask-suffix _a --cache cache" "rm -rf out-cache" -i)
copied=$(median "cp -r --reflink=auto out out-copy" "rm -rf out-copy" -i)

python3 - "$count" "$restored" "$floor" "$cold" "$converted" "$noop_tool" "$noop_ninja" "$noop" "$cached" "$copied" <<'PY'
import sys
count = int(sys.argv[1])
restored, floor, cold = map(float, sys.argv[2:5])
converted = sys.argv[5]
tool, ninja = map(float, sys.argv[6:8])
pair = sys.argv[8]
cached, copied = map(float, sys.argv[9:11])
print("%d pictures of 16 x 16 (half with masks)" % count)
print("%-62s %9s %9s" % ("", "seconds", "ratio"))
print("%-62s %9.3f %9s" % ("fresh checkout, out/ restored by tar -p: --update (converted %s)" % converted, restored, ""))
print("%-62s %9.3f %9.2f" % ("  against reading and hashing every source and result once", floor, restored / floor))
print("%-62s %9.3f %9.2f" % ("  against a cold build", cold, restored / cold))
print("%-62s %9.3f %9s" % ("no-op --update", tool, ""))
print("%-62s %9.3f %9.2f" % ("  against Ninja's no-op (alternated pairs: %s)" % pair, ninja, tool / ninja))
print("%-62s %9.3f %9s" % ("full run into an empty folder from a warm --cache", cached, ""))
print("%-62s %9.3f %9.2f" % ("  against cp -r --reflink=auto of the results", copied, cached / copied))
PY
