#!/usr/bin/env bash
# Runs every test: installs what the tests need, checks the include and link
# direction of the layers (tools/check-includes.sh) and the style of the
# latest change (tools/check-style.sh), builds four trees and runs ctest on
# each, the Debian packages (built, installed, served and purged again:
# tools/package-test.sh), the browser tests (on the default tree's programs)
# and the Windows tree under Wine.
#   default  (gcc)           unit, process and window tests
#   asan     (gcc)           unit tests and a replay of every fuzz target's
#                            checked-in corpus under ASan + UBSan
#   tsan     (clang 19)      the concurrent modules' unit tests under
#                            ThreadSanitizer, built with the thread-safety
#                            analysis as errors
#   windows  (mingw-w64)     the control center, the plugin base and their
#                            tests for Windows x86-64, the tests run under
#                            Wine; the two programs are kept in
#                            build/artifacts/windows/ with the signed
#                            release zip (tools/windows-release.sh); then the chain test
#                            with that base (build/default's ctest -L windows)
# Long fuzzing campaigns are tools/fuzz.sh's job, not this script's.
#
# OSTREL_FUZZ_SECONDS   when set above 0, also runs every fuzz target for
#                       that many seconds at the end (tools/fuzz.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs=$(nproc)

OSTREL_WINDOWS_DEPS=1 bash tools/install-deps.sh

echo "== include and link direction"
bash tools/check-includes.sh

echo "== default build"
cmake --preset default

echo "== style of the latest change (formatting of changed lines, names)"
bash tools/check-style.sh

cmake --build build/default -j "$jobs"

# The sanitizer trees build in the background while the default tree's tests
# and the browser tests run: those mostly wait on processes and time-outs
# (on 2 cores about 60 s of processor time in 250 s). The builds run below
# the tests' priority, the ASan tree's above the TSan tree's, which the tests
# need later; each build's output goes to build/TREE.log and is shown whole
# in its section. Each build is a process group of its own, ended with the run.
declare -A build_pid=()
end_builds() {
  local p
  for p in "${build_pid[@]}"; do kill -- -"$p" 2>/dev/null || true; done
}
trap end_builds EXIT
background_build() {  # TREE NICENESS: configure and build TREE's presets
  set -m
  { cmake --preset "$1" && nice -n "$2" cmake --build --preset "$1" -j "$jobs"; } >"build/$1.log" 2>&1 &
  build_pid[$1]=$!
  set +m
}
show_build() {  # TREE: wait for its build, show its output, fail as it failed
  local status=0
  wait "${build_pid[$1]}" || status=$?
  cat "build/$1.log"
  return "$status"
}
background_build asan 10   # the unit tests and what they run
background_build tsan 19

ctest --test-dir build/default --output-on-failure -j "$jobs" -LE windows  # -L windows: after the Windows tree

echo "== Debian packages"
bash tools/package-test.sh build/default

echo "== browser tests"
OSTREL_BIN_DIR="$here/build/default/foundation/cmd" bash tests/browser/run.sh

echo "== sanitizer build (ASan + UBSan)"
show_build asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

echo "== thread sanitizer build (clang 19, thread-safety analysis)"
show_build tsan
ctest --preset tsan -j "$jobs"

echo "== windows build (mingw-w64) and tests under Wine"
# The cross-built libraries (built once per source version, cached outside
# the clone); the process test takes its TLS CA from build/default's
# ostrel-cloud.
windows_deps=$(bash tools/windows-deps.sh | tail -n 1)
OSTREL_WINDOWS_DEPS_PREFIX="$windows_deps" cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
mkdir -p build/artifacts/windows
cp build/windows/foundation/cmd/ostrel-center/ostrel-center.exe build/windows/foundation/cmd/ostrel-base/ostrel-base.exe \
  build/artifacts/windows/
bash tools/windows-release.sh build/windows build/artifacts/windows # ostrel-<version>-windows-x64.zip, signed
echo "== the chain with the Windows base under Wine (cloud and center from build/default)"
ctest --test-dir build/default --output-on-failure -L windows

fuzz_seconds=${OSTREL_FUZZ_SECONDS:-0}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  bash tools/fuzz.sh "$fuzz_seconds"
fi
