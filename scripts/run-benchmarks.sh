#!/usr/bin/env bash
# Builds every benchmark program and the idle-cost tool in an optimised
# build (build/bench) and runs them one after the other; each program's
# output also lands in build/bench/results/. Not part of the test run:
# the figures depend on the machine and on what else runs on it.
# Arguments are passed to every Google Benchmark program
# (for example --benchmark_filter=Call).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_BENCHMARKS=ON -DTVX_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs"

results=build/bench/results
mkdir -p "$results"
for program in engine measurement firmware transport device call logging; do
  echo "== tvx_${program}_benchmark"
  "build/bench/benchmarks/tvx_${program}_benchmark" "$@" | tee "$results/$program.txt"
done
echo "== tvx_idle_cost"
build/bench/benchmarks/tvx_idle_cost | tee "$results/idle_cost.txt"
