#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test:
#   1. g++ build, whole suite (the benchmark programs are compiled too);
#   2. clang build with AddressSanitizer + UndefinedBehaviorSanitizer, whole suite;
#   3. clang build with ThreadSanitizer, the threaded tests (label "threads");
#   4. clang libFuzzer targets, a bounded number of runs with a fixed seed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Build jobs: CMAKE_BUILD_PARALLEL_LEVEL when set, else one per core. The
# suites spend most of their time waiting on the library's own timings (the
# reconnect after a restart takes seconds of idle waiting), so three run per
# build job.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=$((jobs * 3))
# Linked with lld where it is installed (setup.sh installs it): the test
# programs carry the whole core library, which the default linker takes
# longest over.
linker=()
if command -v ld.lld >/dev/null; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi
build_and_test() {
  local dir=$1 cc=$2 cxx=$3 type=$4 target=$5 ctest_args=$6
  shift 6
  cmake -S . -B "build/$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DTVX_WERROR=ON \
        -DTVX_PRECOMPILE_HEADERS=ON "${linker[@]}" "$@" >/dev/null
  cmake --build "build/$dir" -j "$jobs" --target "$target"
  # shellcheck disable=SC2086
  ctest --test-dir "build/$dir" --output-on-failure --no-tests=error -j "$test_jobs" $ctest_args
}

echo "== g++ build (the benchmarks are built, not run)"
# Optimised as released, without the debug information no step here reads.
build_and_test gcc gcc g++ RelWithDebInfo all "" -DTVX_BUILD_BENCHMARKS=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"

echo "== clang build with AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Line tables are all a sanitizer report needs to name file and line; full
# debug information would double what the build compiles and links.
build_and_test asan clang clang++ Debug all "" -DTVX_SANITIZE=address,undefined -DTVX_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only

echo "== clang build with ThreadSanitizer (threaded tests)"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build_and_test tsan clang clang++ RelWithDebInfo tvx_thread_tests "-L threads" -DTVX_SANITIZE=thread \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"

if [ -x scripts/run-fuzzers.sh ]; then
  echo "== fuzz runs"
  scripts/run-fuzzers.sh build/asan
fi
