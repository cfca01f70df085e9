#!/usr/bin/env bash
# Builds the Phoenix frame fuzzer with clang (libFuzzer + ASan + UBSan) and runs it briefly.
#   server/fuzz/phoenix_fuzz.sh [seconds]   (default 20; 0 = build only)
# Exit 77 when clang or its fuzzer runtime is missing (CTest reads it as skipped).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SERVER="$(dirname "$HERE")"
SECS="${1:-20}"
# Under the build folder: parallel runs of other worktrees never share it.
OUT="${MW_FUZZ_DIR:-${MW_BUILD_DIR:-$(dirname "$SERVER")/build}/fuzz/phoenix}"
command -v clang++ >/dev/null || { echo "phoenix_fuzz: clang++ missing"; exit 77; }
mkdir -p "$OUT/corpus"
# Seeds: what real clients send.
printf '%s' '[null,"7","phoenix","heartbeat",{}]' >"$OUT/corpus/heartbeat"
printf '%s' '["1","1","realtime:conv:42","phx_join",{"config":{"broadcast":{"ack":false,"self":false},"presence":{"key":"","enabled":true},"postgres_changes":[{"event":"INSERT","schema":"public","table":"messages","filter":"conversation_id=eq.42"}],"private":true},"access_token":"x"}]' >"$OUT/corpus/join"
printf '%s' '{"topic":"realtime:a","event":"broadcast","payload":{"type":"broadcast","event":"typing","payload":{"u":1}},"ref":"7","join_ref":"6"}' >"$OUT/corpus/v1"
printf '\x03\x01\x01\x0f\x06\x00\x01617realtime:room:1typing{"u":"x"}' >"$OUT/corpus/kind3"
printf '%s' 'status=in.("a,b",c),n=not.gte.5' >"$OUT/corpus/filter"
# shellcheck disable=SC2046
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fPIC \
  -I"$SERVER" $(pkg-config --cflags Qt6Core) \
  "$HERE/phoenix_fuzz.cpp" "$SERVER/realtime/phoenix.cpp" "$SERVER/realtime/filter.cpp" \
  $(pkg-config --libs Qt6Core) -o "$OUT/phoenix_fuzz" 2>"$OUT/build.log" \
  || { if grep -q "libclang_rt.fuzzer\|cannot find -l" "$OUT/build.log"; then echo "phoenix_fuzz: no fuzzer runtime"; exit 77; fi; cat "$OUT/build.log"; exit 1; }
[ "$SECS" = 0 ] && exit 0
"$OUT/phoenix_fuzz" -max_total_time="$SECS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$OUT/" "$OUT/corpus" 2>&1 | tail -5
