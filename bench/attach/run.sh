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

XVFB_PID=""
WORK="$(mktemp -d)"
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
if [ "${MW_BENCH_PLATFORM:-}" != offscreen ] && command -v Xvfb >/dev/null; then
  for n in $(seq 161 200); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n" QT_QPA_PLATFORM=xcb
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

: >"$WORK/runs"
for i in $(seq "$RUNS"); do
  XDG_DATA_HOME="$WORK/data$i" XDG_CONFIG_HOME="$WORK/config$i" XDG_CACHE_HOME="$WORK/cache$i" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    timeout 300 "$BIN" 2>/dev/null | grep '^{' >>"$WORK/runs"
  echo "run $i/$RUNS done" >&2
done

stats() { # <field>: min median max
  grep -o "\"$1\":[0-9.e+-]*" "$WORK/runs" | cut -d: -f2 | sort -g |
    awk '{a[NR]=$1} END {if (NR==0) {print "- - -"; exit}
         m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.2f %.2f %.2f\n", a[1], m, a[NR]}'
}
row() { # <label> <field> <floor field or -> <goal>
  read -r a b c <<<"$(stats "$2")"
  if [ "$3" = - ]; then d=-; e=-; f=-; else read -r d e f <<<"$(stats "$3")"; fi
  printf '%-46s %8s %8s %8s   %8s %8s %8s   %s\n' "$1" "$a" "$b" "$c" "$d" "$e" "$f" "$4"
}
echo "platform: $QT_QPA_PLATFORM, runs: $(wc -l <"$WORK/runs")"
printf '%-46s %8s %8s %8s   %8s %8s %8s   %s\n' "figure" "min" "median" "max" "floor min" "median" "max" "goal"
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
