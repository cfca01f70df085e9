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

XVFB_PID=""
WORK="$(mktemp -d)"
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
if [ "${MW_BENCH_PLATFORM:-}" != offscreen ] && command -v Xvfb >/dev/null; then
  for n in $(seq 121 160); do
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
  XDG_DATA_HOME="$WORK/data$i" XDG_CONFIG_HOME="$WORK/config$i" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    timeout 300 "$BIN" 2>/dev/null | grep '^{' >>"$WORK/runs"
  echo "run $i/$RUNS done" >&2
done

stats() { # <field>: min median max
  grep -o "\"$1\":[0-9.e+-]*" "$WORK/runs" | cut -d: -f2 | sort -g |
    awk '{a[NR]=$1} END {if (NR==0) {print "- - -"; exit}
         m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.2f %.2f %.2f\n", a[1], m, a[NR]}'
}
row() { # <label> <field> <floor field> <goal>
  read -r a b c <<<"$(stats "$2")"
  read -r d e f <<<"$(stats "$3")"
  printf '%-40s %8s %8s %8s   %8s %8s %8s   %s\n' "$1" "$a" "$b" "$c" "$d" "$e" "$f" "$4"
}
echo "platform: $QT_QPA_PLATFORM, runs: $(wc -l <"$WORK/runs"), 2,000 messages in one conversation"
printf '%-40s %8s %8s %8s   %8s %8s %8s   %s\n' "figure" "min" "median" "max" "floor min" "median" "max" "goal"
row "open chat to painted last page (ms)" open_ms open_floor_ms "<= 100"
row "own message on screen after Enter (ms)" send_ms send_floor_ms "<= 16"
row "fling through all, frame p99 (ms)" scroll_p99_ms scroll_floor_p99_ms "<= 16"
row "resident growth per 1,000 loaded (KiB)" rss_per_1000_kib rss_floor_per_1000_kib "<= 2048"
