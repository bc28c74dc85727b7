#!/usr/bin/env bash
# Builds the fuzz preset (clang 19, libFuzzer, ASan + UBSan) and runs every
# fuzz target for SECONDS each, several at once, from its checked-in seeds
# (tests/fuzz/corpus/<name>) plus what earlier runs found (build/fuzz/corpus).
# Prints one line per target with executions and coverage, and exits non-zero
# when any target found a crash, a leak, an input slower than 1 s or one that
# needs more than 2 GB; the input is kept under build/fuzz/crashes/.
#
#   bash tools/fuzz.sh [SECONDS]        default 30
#   bash tools/fuzz.sh --seeds          rewrite the generated seed corpora
#
# OSTREL_FUZZ_JOBS   targets run at once (default: the number of cores)
# OSTREL_FUZZ_ONLY   names of the targets to run (default: all), in this order
# OSTREL_FUZZ_RUNS   also stop a target after this many executions, so that
#                    "N executions or SECONDS, whichever comes first" is one run
# Reproduce a finding: build/fuzz/tests/fuzz/fuzz_<name> <crash file>
#
# The targets are those that tests/fuzz/CMakeLists.txt registers (listed in
# build/fuzz/fuzzers.txt); new surfaces join there, not here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds=30
seeds=0
case "${1:-}" in
  --seeds) seeds=1 ;;
  "") ;;
  *[!0-9]* | 0) echo "usage: bash tools/fuzz.sh [SECONDS] | --seeds" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac
jobs=${OSTREL_FUZZ_JOBS:-$(nproc)}
out="$here/build/fuzz"

OSTREL_FUZZ_DEPS=1 OSTREL_SKIP_NPM=1 bash tools/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

if [ "$seeds" = 1 ]; then
  "$out/tests/fuzz/fuzz_make_seeds" tests/fuzz/corpus
  echo "seed corpora written under tests/fuzz/corpus"
  exit 0
fi

mkdir -p "$out/crashes" "$out/logs"

# Reports name functions and lines only with a symbolizer given by path (the
# runtime does not find Debian's unversioned one by itself).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  [ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH="$sym"
fi

# run NAME EXE: one target; its summary goes to logs/NAME.summary.
run() {
  set +e +o pipefail  # a missing statistic is a "?", not the end of the run
  local name=$1 exe=$2
  local log="$out/logs/$name.log" corpus="$out/corpus/$name" opts=()
  mkdir -p "$corpus" "tests/fuzz/corpus/$name"
  if [ -f "tests/fuzz/$name.options" ]; then
    while read -r line; do
      case "$line" in "" | "#"*) ;; *) opts+=("$line") ;; esac
    done <"tests/fuzz/$name.options"
  fi
  [ -n "${OSTREL_FUZZ_RUNS:-}" ] && opts+=("-runs=$OSTREL_FUZZ_RUNS")
  # -reload=0: each corpus has one fuzzer, so the default rescan of its
  # directory every second finds nothing and cost the json target 7% of its time
  local status=0
  nice -n 19 "$exe" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 -reload=0 \
    -artifact_prefix="$out/crashes/$name-" "${opts[@]}" "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?

  local execs start end corp finding=""
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  start=$(grep -E '^#[0-9]+[[:space:]]+INITED' "$log" | grep -o 'cov: [0-9]*' | awk '{print $2}' | head -1)
  end=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]*' | tail -1 | awk '{print $2}')
  corp=$(grep -E '^#[0-9]+' "$log" | grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' | tail -1 | awk '{print $2}')
  if [ "$status" != 0 ]; then
    finding=$(grep -m1 -oE 'ERROR: libFuzzer: [a-z-]+|ERROR: AddressSanitizer: [a-z-]+|runtime error: .*|== property violated.*|ERROR: LeakSanitizer: [a-z ]+' "$log" || true)
    finding="FAILED (${finding:-exit $status}) $(grep -oE "Test unit written to [^ ]+" "$log" | tail -1 | sed 's/Test unit written to /input: /')"
  fi
  printf '%-14s %11s execs  %6s edges (%s new)  corpus %-10s %s\n' "$name" "${execs:-?}" "${end:-?}" \
    "$(( ${end:-0} - ${start:-0} ))" "${corp:-?}" "$finding" >"$out/logs/$name.summary"
  return "$status"
}

mapfile -t targets <"$out/fuzzers.txt"
if [ -n "${OSTREL_FUZZ_ONLY:-}" ]; then
  # the given order, so that a long run can start its slowest targets first
  picked=()
  for name in $OSTREL_FUZZ_ONLY; do
    entry=$(printf '%s\n' "${targets[@]}" | grep -m1 "^$name " || true)
    [ -n "$entry" ] || { echo "no fuzz target named $name (see $out/fuzzers.txt)" >&2; exit 2; }
    picked+=("$entry")
  done
  targets=("${picked[@]}")
fi
names=()
running=0
for entry in "${targets[@]}"; do
  [ -n "$entry" ] || continue
  name=${entry%% *}
  names+=("$name")
  rm -f "$out/logs/$name.summary"
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  run "$name" "${entry#* }" &
  running=$((running + 1))
done
wait || true

failed=0
echo "fuzzed ${#names[@]} targets for ${seconds}s each (logs: build/fuzz/logs)"
for name in "${names[@]}"; do
  if [ -f "$out/logs/$name.summary" ]; then cat "$out/logs/$name.summary"; else echo "$name: no result"; failed=1; fi
  grep -q FAILED "$out/logs/$name.summary" 2>/dev/null && failed=1
done
exit "$failed"
