#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the default and the
# sanitizer presets, runs ctest on both (unit, process and window tests; the
# sanitizer build runs the unit tests), then the browser tests; with
# OSTREL_FUZZ_SECONDS set, also the fuzz targets for that long each.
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

# The short fuzz pass, only when asked for: it installs clang 19 and builds a
# third tree.
if [ -n "${OSTREL_FUZZ_SECONDS:-}" ]; then
  echo "== fuzzing (${OSTREL_FUZZ_SECONDS}s per target)"
  bash tools/fuzz.sh "$OSTREL_FUZZ_SECONDS"
fi
