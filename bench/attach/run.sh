#!/usr/bin/env bash
# Attachments and receiving in the chat: each figure beside its floor, min / median / max of
# RUNS processes (default 5). Needs the stack's environment (./dev bench provides it).
#   MW_BENCH_PLATFORM=offscreen   skip Xvfb even when it is installed
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${MW_BUILD_DIR:-$HERE/../../build}"
RUNS="${RUNS:-5}"
cmake --build "$BUILD" --target attach_bench >/dev/null
BIN="$BUILD/bin/attach_bench"

WORK="$(mktemp -d)"
ROW_WIDTH=46
. "$HERE/../screen_runs.sh"
start_display 161 200
run_all

echo "platform: $QT_QPA_PLATFORM, runs: $(wc -l <"$WORK/runs")"
header
row "upload step from the chat (MB/s)" pane_upload_mbps raw_put_mbps ">= 0.8x floor"
row "  its share of the floor (x)" pane_upload_ratio - ">= 0.8"
row "gateway uploadFile alone (MB/s)" gateway_upload_mbps raw_put_mbps ">= 0.8x floor"
row "  its share of the floor (x)" gateway_upload_ratio - ">= 0.8"
row "whole send of the file, 3 steps + message (ms)" pane_send_ms raw_put_ms "-"
row "longest event-loop stall while it went (ms)" upload_stall_ms idle_stall_ms "<= 16"
row "  the process's first file (ms)" upload_stall_first_ms - "<= 16"
row "  the second and third file (ms)" upload_stall_later_ms - "<= 16"
row "her send to the painted bubble, p50 (ms)" receive_p50_ms feed_p50_ms "-"
row "her send to the painted bubble, p99 (ms)" receive_p99_ms feed_p99_ms "<= 30"
