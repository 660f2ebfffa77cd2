#!/usr/bin/env bash
# Builds the tool and converts the bundled sample picture and mask.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/need.sh cmake g++ make libcli11-dev libxxhash-dev libstb-dev zlib1g-dev
cmake -S . -B build -DQIVCONV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
cd examples
../build/qivconv 0 0 hero.qiv TGA '#hero.tga' TGA '#hero_a.tga' 300 || true
