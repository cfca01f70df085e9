#!/usr/bin/env bash
# Runs every *.test.mjs here with node's test runner against the running stack.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ -z "${MW_API_URL:-}" ]; then
  echo "conformance: MW_API_URL is not set; skipping"
  exit 77
fi
if [ ! -d node_modules/@supabase/supabase-js ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi
fi
shopt -s nullglob
files=(*.test.mjs)
if ((${#files[@]} == 0)); then echo "conformance: no tests"; exit 0; fi
exec node --test --test-concurrency=1 "$@" "${files[@]}"
