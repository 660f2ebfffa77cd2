#!/usr/bin/env bash
# Builds qivconv and runs every test: the Linux build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine. Set QIVCONV_QUICK=1 to run the Linux suite alone.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

tools/need.sh cmake g++ make ninja-build qemu-user libcli11-dev libxxhash-dev libstb-dev zlib1g-dev libgtest-dev libasound2-dev acl e2fsprogs exfatprogs exfat-fuse strace python3 python3-dev python3-pil python3-gi gir1.2-gdkpixbuf-2.0 pkg-config libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info libgimp2.0-dev gimp imagemagick netpbm chromium
echo "== Linux"
cmake -S . -B build-test -DQIVCONV_TESTS=ON -DQIVCONV_WERROR="$werror" >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"
[ "${QIVCONV_QUICK:-0}" = 1 ] && exit 0

echo "== Linux, sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIVCONV_TESTS=ON -DQIVCONV_SANITIZE=ON \
  -DQIVCONV_WERROR="$werror" >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== Windows, under Wine"
tools/need.sh g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
export WINEDEBUG=-all
cmake --preset windows -DQIVCONV_WERROR="$werror" >/dev/null
cmake --build --preset windows
ctest --preset windows
