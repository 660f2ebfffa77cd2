#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for the
# given number of seconds (default 60) over its corpus, two jobs at a time.
#   fuzz/run.sh 600            # ten minutes each
#   fuzz/run.sh 60 fuzz_bmp    # one target
# Findings land in build-fuzz/findings/; fix them, then copy the input into
# fuzz/corpus/<target>/ as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=${*:-}
tools/need.sh clang libclang-rt-14-dev cmake make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev python3 >/dev/null
CXX=clang++ cmake -S . -B build-fuzz -DQIVCONV_FUZZ=ON -DQIVCONV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
# Every target the build made: each kind's that has one, and the tools'.
[ -n "$targets" ] || targets=$(cd build-fuzz && find . -maxdepth 1 -type f -executable -name 'fuzz_*' -printf '%f\n' | sort)
mkdir -p build-fuzz/findings
status=0
for target in $targets; do
  corpus=fuzz/corpus/${target#fuzz_}
  work=build-fuzz/corpus-${target#fuzz_}
  mkdir -p "$work"
  echo "== $target, ${seconds}s"
  # The committed corpus is read, new inputs go to the working one.
  if ! ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 build-fuzz/$target "$work" "$corpus" \
      -max_total_time="$seconds" -jobs=2 -workers=2 -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix=build-fuzz/findings/$target- -print_final_stats=1 >build-fuzz/$target.log 2>&1; then
    status=1
    echo "$target found something: see build-fuzz/$target.log and build-fuzz/findings/"
  fi
  grep -h -E "stat::number_of_executed_units|Done [0-9]+ runs" build-fuzz/$target.log fuzz-*.log 2>/dev/null |
    awk '{ if ($1 ~ /stat::number_of_executed_units/) sum += $2 } END { print "executions:", sum }'
  rm -f fuzz-*.log
done
exit $status
