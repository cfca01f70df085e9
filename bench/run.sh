#!/usr/bin/env bash
# Runs every benchmark folder's run.sh in turn; each prints its figures beside its floor.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
for d in "$HERE"/*/; do
  if [ -x "$d/run.sh" ]; then
    if [ $# -gt 0 ] && [[ " $* " != *" $(basename "$d") "* ]]; then continue; fi
    echo "== $(basename "$d")"
    "$d/run.sh" || echo "bench $(basename "$d") failed"
  fi
done
