#!/usr/bin/env bash
# Runs each libFuzzer target of a clang build for a bounded number of runs with
# a fixed seed, over a seed corpus generated afresh into the build directory.
#   scripts/run-fuzzers.sh [build dir] [extra libFuzzer options...]
# Options given after the build directory override the defaults, e.g.
#   scripts/run-fuzzers.sh build/asan -runs=-1 -max_total_time=600
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
shift || true

corpus="$build/fuzz-corpus"
rm -rf "$corpus"
"$build/fuzz/tvx_fuzz_seeds" "$corpus/seeds"

# Single allocations above the limit count as findings: the readers cap what
# a package can make them allocate well below it.
defaults=(-seed=1 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1)
# Runs per target, chosen so that all targets together take about a minute.
declare -A runs=([retarget]=40000 [manifest]=20000 [package]=10000 [services]=3000 [commands]=1000 [measurements]=1500)
mkdir -p "$corpus/seeds/services" "$corpus/seeds/commands" "$corpus/seeds/measurements" # device reports need no seeds
for target in retarget manifest package services commands measurements; do
  work="$corpus/found/$target"
  log="$corpus/$target.log"
  mkdir -p "$work"
  echo "-- fuzzing $target"
  if ! "$build/fuzz/tvx_fuzz_$target" -runs="${runs[$target]}" "${defaults[@]}" "$@" -artifact_prefix="$corpus/$target-" \
       "$work" "$corpus/seeds/$target" >"$log" 2>&1; then
    cat "$log"
    echo "fuzzer $target found a problem; the input is in $corpus" >&2
    exit 1
  fi
  grep -E "^(Done|stat::number_of_executed_units)" "$log" || tail -n 2 "$log"
done
