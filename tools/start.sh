#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program headless.
#   tools/start.sh            the control center
#   tools/start.sh base       the plugin base
# Further arguments go to the program (for example --state DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
role=center
if [ "${1:-}" = base ] || [ "${1:-}" = center ]; then role=$1; shift; fi
log="$here/build/start.log"
mkdir -p "$here/build"
{
  bash "$here/tools/install-deps.sh"
  cmake --preset default -S "$here"
  cmake --build "$here/build/default" --target "ostrel-$role"
} >"$log" 2>&1 || { echo "build failed; see $log" >&2; tail -n 30 "$log" >&2; exit 1; }
exec "$here/build/default/foundation/cmd/ostrel-$role/ostrel-$role" --headless "$@"
