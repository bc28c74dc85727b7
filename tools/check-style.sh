#!/usr/bin/env bash
# Style of a change: the C++ files changed between BASE and the working tree
# must keep .clang-format on their changed lines (older lines are left as they
# are) and the naming rule of .clang-tidy (CONTRIBUTING.md, "Names").
#
#   tools/check-style.sh [BASE]
#
# BASE defaults to the merge-base with origin/main when there is one and it is
# not HEAD itself, else HEAD~1. The naming check reads the compile commands of
# build/default (cmake --preset default; configuring is enough). Exits 1 with
# the findings when there are any.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

format=clang-format-19
tidy=clang-tidy-19
for tool in "$format" "git-clang-format-19" "$tidy"; do
  command -v "$tool" >/dev/null || { echo "check-style: $tool not found (tools/install-deps.sh installs it)" >&2; exit 2; }
done

base="${1:-}"
if [ -z "$base" ]; then
  head=$(git rev-parse HEAD)
  if mb=$(git merge-base HEAD origin/main 2>/dev/null) && [ "$mb" != "$head" ]; then
    base=$mb
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  else
    # A first commit, or a shallow clone of depth 1: nothing to compare with.
    echo "check-style: no parent commit to compare with; nothing checked"
    exit 0
  fi
fi
git rev-parse -q --verify "$base^{tree}" >/dev/null || { echo "check-style: unknown base $base" >&2; exit 2; }

mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' | grep -v '^build/' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-style: no C++ file changed since $base"
  exit 0
fi
echo "check-style: ${#files[@]} C++ file(s) changed since $base"
failed=0

# Formatting of the changed lines only.
fmt=$(git clang-format-19 --binary "$format" --diff "$base" -- "${files[@]}" 2>&1) || true
case "$fmt" in
  "" | "no modified files to format" | "clang-format did not modify any files") ;;
  *)
    echo "$fmt"
    echo "check-style: changed lines are not formatted; run: git clang-format-19 --binary clang-format-19 $base" >&2
    failed=1
    ;;
esac

# Names. A source file is checked with its own compile command; a header as a
# file of its own, with the command of a source beside it (clang-tidy borrows
# one). Findings in headers that did not change are not reported here.
db=build/default/compile_commands.json
if [ ! -f "$db" ]; then
  echo "check-style: $db is missing; run: cmake --preset default" >&2
  exit 2
fi
jobs=$(nproc)
# Windows platform files (*_windows*, windows_*) compile only in the Windows tree: they
# are checked with its commands when it is configured (cmake --preset windows).
linuxFiles=() windowsFiles=()
for f in "${files[@]}"; do
  case "$f" in
    *_windows* | */windows_*) windowsFiles+=("$f") ;;
    *) linuxFiles+=("$f") ;;
  esac
done
if [ ${#windowsFiles[@]} -gt 0 ] && [ ! -f build/windows/compile_commands.json ]; then
  echo "check-style: ${#windowsFiles[@]} Windows file(s) not checked for names: configure build/windows (cmake --preset windows)"
  windowsFiles=()
fi
tidyIn() {
  local tree=$1
  shift
  [ $# -gt 0 ] || return 0
  printf '%s\n' "$@" |
    xargs -P "$jobs" -I{} "$tidy" -p "$tree" --quiet --header-filter='^$' \
      --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-pragma-once-outside-header {} 2>&1
}
tidyOut=$({ tidyIn build/default "${linuxFiles[@]}" && tidyIn build/windows "${windowsFiles[@]}"; }) || {
  echo "$tidyOut" | grep -v ' warnings\? generated\.$' || true
  echo "check-style: names break the rule in CONTRIBUTING.md (.clang-tidy readability-identifier-naming)" >&2
  failed=1
}

if [ "$failed" = 0 ]; then echo "check-style: ok"; fi
exit "$failed"
