#!/usr/bin/env bash
# Needs the stack's environment (./dev bench provides it) and a build with the benchmark.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${MW_BUILD_DIR:-$HERE/../../build}"
BIN="$(find "$BUILD" -name message_roundtrip_bench -type f -perm -u+x 2>/dev/null | head -1)"
if [ -z "$BIN" ]; then
  echo "message_roundtrip: build the target message_roundtrip_bench first" >&2
  exit 1
fi
exec "$BIN" "${MW_BENCH_MESSAGES:-1000}"
