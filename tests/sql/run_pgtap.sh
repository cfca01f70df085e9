#!/usr/bin/env bash
# Runs one pgTAP file against the stack's database inside a transaction that
# is rolled back, so files leave nothing behind and may run side by side.
# Fails on any "not ok", on a wrong test count, or on any psql error.
set -uo pipefail
file="$1"
if [ -z "${MW_PG_CONNINFO:-}" ]; then
  echo "MW_PG_CONNINFO is not set; skipping"
  exit 77
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$( { echo "begin;"; cat "$here/fixture.sql" "$file"; echo "rollback;"; } |
        psql "$MW_PG_CONNINFO" -X -q -At -v ON_ERROR_STOP=1 2>&1 )"
rc=$?
printf '%s\n' "$out"
if [ $rc -ne 0 ]; then
  echo "psql failed with status $rc"
  exit 1
fi
if grep -q '^not ok' <<<"$out" || grep -q '^# Looks like' <<<"$out"; then
  exit 1
fi
grep -q '^ok ' <<<"$out" || { echo "no test ran"; exit 1; }
exit 0
