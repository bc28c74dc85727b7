#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the default and the
# sanitizer presets, runs ctest on both (unit, process and window tests; the
# sanitizer build runs the unit tests), then the browser tests, then a short
# pass of every fuzz target.
#
# OSTREL_FUZZ_SECONDS   seconds per fuzz target (default FUZZ_DEFAULT below;
#                       0 skips the fuzz pass)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs=$(nproc)

bash tools/install-deps.sh

echo "== default build"
cmake --preset default
cmake --build build/default -j "$jobs"
ctest --test-dir build/default --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
cmake --preset asan
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

echo "== browser tests"
OSTREL_BIN_DIR="$here/build/default/foundation/cmd" bash tests/browser/run.sh

# The short fuzz pass: clang 19, a third build tree (the fuzz preset), then
# every target from its seeds, two at a time on CI's two cores. On 2 cores the
# build takes about FUZZ_BUILD and the run about targets/2 x seconds, so the
# default keeps the pass near a quarter of an hour.
fuzz_seconds=${OSTREL_FUZZ_SECONDS:-FUZZ_DEFAULT}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  bash tools/fuzz.sh "$fuzz_seconds"
fi
