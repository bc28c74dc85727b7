#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the default and the
# sanitizer presets, runs ctest on both (unit, process and window tests; the
# sanitizer build runs the unit tests), then the browser tests.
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
