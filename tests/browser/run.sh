#!/usr/bin/env bash
# Runs the browser tests of the console page: installs the npm dependencies
# when missing, then node's test runner. Extra arguments go to `node --test`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/playwright-core ]; then
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm install --no-audit --no-fund --loglevel=error
  fi
fi
exec node --test --test-concurrency=1 "$@"
