#!/usr/bin/env bash
# Runs every test: installs what the tests need, checks the include and link
# direction of the layers (tools/check-includes.sh), builds the default and the
# sanitizer presets, runs ctest on both (unit, process and window tests; the
# sanitizer build runs the unit tests), then the browser tests, then a short
# pass of every fuzz target.
#
# OSTREL_FUZZ_SECONDS   seconds per fuzz target (default 60; 0 skips the
#                       fuzz pass)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs=$(nproc)

bash tools/install-deps.sh

echo "== include and link direction"
bash tools/check-includes.sh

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
# every target from its seeds, two at a time on CI's two cores. Measured: the
# fuzz build needs about 11 CPU-minutes (about 6 minutes on two cores, plus
# a minute or two to install clang 19), and 12 targets at 60 s, two at a time,
# run 6 minutes, so the pass adds about 14 minutes to the run.
fuzz_seconds=${OSTREL_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  bash tools/fuzz.sh "$fuzz_seconds"
fi
