#!/usr/bin/env bash
# The chat pane with 2,000 messages: each figure beside its floor, min / median / max of RUNS
# processes (default 5). Needs the stack's environment (./dev bench provides it).
#   MW_BENCH_PLATFORM=offscreen   skip Xvfb even when it is installed
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${MW_BUILD_DIR:-$HERE/../../build}"
RUNS="${RUNS:-5}"
cmake --build "$BUILD" --target chat_bench >/dev/null
BIN="$BUILD/bin/chat_bench"

WORK="$(mktemp -d)"
ROW_WIDTH=40
. "$HERE/../screen_runs.sh"
start_display 121 160
run_all

echo "platform: $QT_QPA_PLATFORM, runs: $(wc -l <"$WORK/runs"), 2,000 messages in one conversation"
header
row "open chat to painted last page (ms)" open_ms open_floor_ms "<= 100"
row "own message on screen after Enter (ms)" send_ms send_floor_ms "<= 16"
row "fling through all, frame p99 (ms)" scroll_p99_ms scroll_floor_p99_ms "<= 16"
row "resident growth per 1,000 loaded (KiB)" rss_per_1000_kib rss_floor_per_1000_kib "<= 2048"
