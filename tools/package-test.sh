#!/usr/bin/env bash
# The Debian packages stage of tools/test.sh: builds ostrel and ostrel-cloud
# with cpack from the default tree, lints, installs, serves, backs up,
# restores and purges them (tests/package, as root). Whatever happens, the
# machine is left as it was: the test purges what it installed, and should it
# die before, this script purges the packages and removes the folders and the
# user that were not there before it started.
#   usage: tools/package-test.sh [BUILD_DIR]   (default build/default)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/default}"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
had=()
for p in ostrel ostrel-cloud; do installed "$p" && had+=("package $p"); done
for d in /etc/ostrel-cloud /var/lib/ostrel-cloud; do [ -e "$d" ] && had+=("$d"); done
getent passwd ostrel-cloud >/dev/null && had+=("user ostrel-cloud")
if [ ${#had[@]} -gt 0 ]; then
  echo "package-test: already on this machine, not touched: ${had[*]}" >&2
  exit 1
fi

cleanup() {
  local left=()
  for p in ostrel-cloud ostrel; do installed "$p" && left+=("$p"); done
  if [ ${#left[@]} -gt 0 ]; then
    echo "package-test: purging what the test left: ${left[*]}" >&2
    dpkg --purge "${left[@]}" >/dev/null
  fi
  rm -rf /etc/ostrel-cloud /var/lib/ostrel-cloud
  getent passwd ostrel-cloud >/dev/null && deluser --system --quiet ostrel-cloud >/dev/null
  getent group ostrel-cloud >/dev/null && delgroup --system --quiet ostrel-cloud >/dev/null
  return 0
}
trap cleanup EXIT

OSTREL_PACKAGE_TEST=1 ctest --test-dir "$build" --output-on-failure -V -L package
