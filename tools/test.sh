#!/usr/bin/env bash
# Builds the tool and its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/need.sh cmake g++ make libgtest-dev libasound2-dev
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build-test -DQIVCONV_TESTS=ON -DQIVCONV_WERROR="$werror" >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
