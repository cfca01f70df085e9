#!/usr/bin/env bash
# A presence change to the mark painted on the other side, beside its floors. Needs the stack's
# environment (./dev bench provides it). Runs under a private Xvfb display when one is installed.
#   MW_BENCH_PLATFORM=offscreen   skip Xvfb     SAMPLES=n   samples per case (default 200)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${MW_BUILD_DIR:-$HERE/../../build}"
cmake --build "$BUILD" --target presence_bench >/dev/null
XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true; }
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
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$BUILD/bin/presence_bench"
