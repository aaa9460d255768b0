#!/usr/bin/env bash
# Runs each libFuzzer target of a clang build for a bounded number of runs with
# a fixed seed, over a seed corpus generated afresh into the build directory.
#   scripts/run-fuzzers.sh [build dir] [extra libFuzzer options...]
# Options given after the build directory override the defaults, e.g.
#   scripts/run-fuzzers.sh build/asan -runs=-1 -max_total_time=600
# A target fails the run when it finds a problem, and also when its seeds
# reach no more coverage than an empty input: a target whose inputs reach
# nothing (no seeds, or seeds it cannot read) would otherwise pass unseen.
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
declare -A runs=([retarget]=40000 [manifest]=20000 [package]=10000 [services]=3000 [commands]=3000 [measurements]=800
                 [label]=20000)
# The device-report targets read whole reports (the commands and measurements
# targets a selector byte before each): room for a few dozen of them, so that
# mutations of the seeded exchanges may grow them from the first run on.
# The label target compares texts up to 1 KiB with the label's patterns.
declare -A lengths=([services]=2048 [commands]=2080 [measurements]=2600 [label]=1024)

# The edges an input reaches, from a target's statistics line of the kind given.
coverage() {
  sed -n "s/^#[0-9]*[[:space:]]*$2 .*cov: \([0-9]*\) .*/\1/p" "$1" | tail -n 1
}

mkdir -p "$corpus/empty"
for target in retarget manifest package services commands measurements label; do
  fuzzer="$build/fuzz/tvx_fuzz_$target"
  work="$corpus/found/$target"
  log="$corpus/$target.log"
  mkdir -p "$work"
  options=(-runs="${runs[$target]}" "${defaults[@]}")
  if [[ -v "lengths[$target]" ]]; then
    options+=(-max_len="${lengths[$target]}")
  fi
  echo "-- fuzzing $target"
  # An empty corpus runs the empty input alone (and a newline).
  "$fuzzer" -runs=0 "$corpus/empty" >"$corpus/$target-empty.log" 2>&1
  empty=$(coverage "$corpus/$target-empty.log" INITED)
  if ! "$fuzzer" "${options[@]}" "$@" -artifact_prefix="$corpus/$target-" \
       "$work" "$corpus/seeds/$target" >"$log" 2>&1; then
    cat "$log"
    echo "fuzzer $target found a problem; the input is in $corpus" >&2
    exit 1
  fi
  seeded=$(coverage "$log" INITED)
  final=$(coverage "$log" DONE)
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec)" "$log" || tail -n 2 "$log"
  echo "coverage: ${empty:-?} edges from an empty input, ${seeded:-?} from the seeds, ${final:-?} at the end"
  # The same inputs reach a few edges more or less from one run to the next;
  # seeds that feed the target reach far more than 5 % above an empty input.
  if [[ -z "$empty" || -z "$seeded" || -z "$final" ]] || ((seeded * 100 <= empty * 105)); then
    echo "fuzzer $target reached no more than an empty input does: its seeds in $corpus/seeds/$target feed it nothing" >&2
    exit 1
  fi
done
