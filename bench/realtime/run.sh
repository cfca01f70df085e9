#!/usr/bin/env bash
# Realtime figures, each beside its floor: fan-out to 500 sockets, commit-to-delivery latency
# at 500 row changes per second, row-change deliveries per second under row-level security,
# memory per idle socket, and the product's shape (reader topics, send_message, groups of 50).
# Needs the stack environment (./dev bench sets it).
set -uo pipefail
BIN="${MW_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}/bin/rt_bench"
[ -x "$BIN" ] || { echo "realtime bench: $BIN is missing; build first"; exit 1; }
[ -n "${MW_API_URL:-}" ] || { echo "realtime bench: MW_API_URL is not set"; exit 1; }
ulimit -n 20000 2>/dev/null || true
rc=0
"$BIN" fanout 500 100 3 400 || rc=1
"$BIN" latency 500 5 || rc=1
"$BIN" rows 50 2000 || rc=1
"$BIN" idle 2000 || rc=1
"$BIN" feeds 1000 500 5 || rc=1
exit $rc
