#!/usr/bin/env bash
# Sets up what is missing, builds the library and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)"
lib=$(ls build/demo/src/libtevrix_device_library.so.* | head -n 1)
echo "Built $lib"
echo "The C interface is not part of the library yet, so there is no host program to drive a reader."
