#!/usr/bin/env bash
# Sidebar summaries and message pages on 500 conversations / 1,000,000 messages.
# Uses the stack's database (MW_PG_CONNINFO); loads the data once, then measures.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${MW_PG_CONNINFO:?set MW_PG_CONNINFO, e.g. eval \"\$(./dev stack env)\"}"
psql "$MW_PG_CONNINFO" -X -q -f "$HERE/load.sql"
psql "$MW_PG_CONNINFO" -X -q -f "$HERE/measure.sql"
