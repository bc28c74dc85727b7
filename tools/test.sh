#!/usr/bin/env bash
# Runs every test: installs what the tests need, checks the include and link
# direction of the layers (tools/check-includes.sh) and the style of the
# latest change (tools/check-style.sh), builds three trees and runs ctest on
# each, then the browser tests.
#   default  (gcc)           unit, process and window tests
#   asan     (gcc)           unit tests and a replay of every fuzz target's
#                            checked-in corpus under ASan + UBSan
#   tsan     (clang 19)      the concurrent modules' unit tests under
#                            ThreadSanitizer, built with the thread-safety
#                            analysis as errors
# Long fuzzing campaigns are tools/fuzz.sh's job, not this script's.
#
# OSTREL_FUZZ_SECONDS   when set above 0, also runs every fuzz target for
#                       that many seconds at the end (tools/fuzz.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs=$(nproc)

bash tools/install-deps.sh

echo "== include and link direction"
bash tools/check-includes.sh

echo "== default build"
cmake --preset default

echo "== style of the latest change (formatting of changed lines, names)"
bash tools/check-style.sh

cmake --build build/default -j "$jobs"
ctest --test-dir build/default --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
cmake --preset asan
cmake --build --preset asan -j "$jobs"   # the unit tests and what they run
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

echo "== thread sanitizer build (clang 19, thread-safety analysis)"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== browser tests"
OSTREL_BIN_DIR="$here/build/default/foundation/cmd" bash tests/browser/run.sh

fuzz_seconds=${OSTREL_FUZZ_SECONDS:-0}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  bash tools/fuzz.sh "$fuzz_seconds"
fi
