#!/usr/bin/env bash
# Runs every benchmark folder's run.sh in turn; each prints its figures beside its floor.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
# The SQL bench loads a million messages into the stack's database: it runs last, so the
# others measure the database as the product uses it.
dirs=()
for d in "$HERE"/*/; do [ "$(basename "$d")" = sql ] || dirs+=("$d"); done
[ -d "$HERE/sql" ] && dirs+=("$HERE/sql/")
for d in "${dirs[@]}"; do
  if [ -x "$d/run.sh" ]; then
    if [ $# -gt 0 ] && [[ " $* " != *" $(basename "$d") "* ]]; then continue; fi
    echo "== $(basename "$d")"
    "$d/run.sh" || echo "bench $(basename "$d") failed"
  fi
done
