#!/usr/bin/env bash
# Runs the hosted functions' tests under node (no stack needed).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/typescript ]; then npm ci --no-audit --no-fund --silent; fi
exec node --test "$@" ./*.test.mjs
