#!/usr/bin/env bash
# Start-up benchmark: time to the first painted frame of the sign-in page and,
# with a stored session, of the main screen; resident memory and CPU after
# 10 s idle. Each run measures a bare Qt Widgets window beside the program.
#
#   MW_BUILD_DIR  build folder (default: <repo>/build)
#   RUNS          runs per case (default 5)
#   MW_API_URL, MW_ANON_KEY   the stack for the signed-in case (skipped without)
#   MW_BENCH_PLATFORM=offscreen   skip Xvfb even when it is installed
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${MW_BUILD_DIR:-$ROOT/build}"
RUNS="${RUNS:-5}"
IDLE="${MW_BENCH_IDLE_S:-10}"

cmake --build "$BUILD" --target startup_probe startup_bare startup_silent_secrets murmelwick app >/dev/null

# The signed-in case needs a program that talks to this stack. Backend URL and
# key are build settings, so it gets a build folder of its own.
SESSION_BUILD=""
if [ -n "${MW_API_URL:-}" ] && [ -n "${MW_ANON_KEY:-}" ]; then
  SESSION_BUILD="${BUILD}-startup-session"
  cmake -S "$ROOT" -B "$SESSION_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$(grep -m1 CMAKE_BUILD_TYPE: "$BUILD/CMakeCache.txt" | cut -d= -f2)" \
    -DMW_BUILD_SERVER=OFF -DMW_BUILD_TESTS=OFF -DMW_BUILD_BENCH=ON \
    -DMW_BACKEND_URL="$MW_API_URL" -DMW_PUBLISHABLE_KEY="$MW_ANON_KEY" >/dev/null
  cmake --build "$SESSION_BUILD" --target startup_probe startup_session app >/dev/null
fi

# A real X server when there is one, so the frame is really put on screen.
XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true; rm -rf "${WORK:-}"; }
trap cleanup EXIT
if [ "${MW_BENCH_PLATFORM:-}" != offscreen ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n" QT_QPA_PLATFORM=xcb
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi
PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QT_QPA_PLATFORM="$PLATFORM"
WORK="$(mktemp -d)"

# The program claims a machine-wide port; when something else holds it the
# probe would end as a second instance.
if ss -ltn 2>/dev/null | grep -q ':47653 '; then
  echo "run.sh: port 47653 is taken; the single-instance claim is skipped" >&2
  export MW_TEST_NO_SINGLE_INSTANCE=1
fi

measure() { # <dir> <command...>: one JSON line
  local dir="$1"; shift
  mkdir -p "$dir"
  XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" \
    MW_BENCH_T0="$(date +%s%N)" MW_BENCH_IDLE_S="$IDLE" timeout 120 "$@" 2>/dev/null | tail -1
}

# The sign-in page again, on a session bus of its own where a secret service
# owns its name but never answers (a hung keyring): the session store's wait for
# the credential store must not hold the first frame.
silent() { # <dir> <command...>
  dbus-run-session -- bash -c '
    "$0" >"$1/silent.out" 2>/dev/null & pid=$!
    for _ in $(seq 100); do grep -q ready "$1/silent.out" 2>/dev/null && break; sleep 0.05; done
    shift 1; "$@"; kill $pid 2>/dev/null' "$BUILD/bin/startup_silent_secrets" "$@"
}
SILENT=""
command -v dbus-run-session >/dev/null && SILENT=1

declare -A RESULTS
for i in $(seq "$RUNS"); do
  if [ -n "$SILENT" ]; then
    d="$WORK/silent$i"; mkdir -p "$d"
    RESULTS[silent]+="$(silent "$d" env MW_BENCH_TARGET=mw::AuthPage XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" \
      XDG_CACHE_HOME="$d/cache" MW_BENCH_T0="$(date +%s%N)" MW_BENCH_IDLE_S="$IDLE" \
      timeout 120 "$BUILD/bin/startup_probe" 2>/dev/null | tail -1)"$'\n'
  fi
  RESULTS[bare]+="$(measure "$WORK/bare$i" "$BUILD/bin/startup_bare")"$'\n'
  RESULTS[auth]+="$(MW_BENCH_TARGET=mw::AuthPage measure "$WORK/auth$i" "$BUILD/bin/startup_probe")"$'\n'
  if [ -n "$SESSION_BUILD" ]; then
    d="$WORK/home$i"; mkdir -p "$d"
    XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" "$SESSION_BUILD/bin/startup_session" 2>/dev/null
    RESULTS[home]+="$(MW_BENCH_TARGET=mw::Home measure "$d" "$SESSION_BUILD/bin/startup_probe")"$'\n'
  fi
  echo "run $i/$RUNS done" >&2
done

median() { # <case> <field>
  printf '%s' "${RESULTS[$1]:-}" | grep -o "\"$2\":[0-9.]*" | cut -d: -f2 | sort -n |
    awk '{a[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'
}

echo "platform: $PLATFORM, runs: $RUNS, idle: ${IDLE}s (medians)"
printf '%-34s %16s %14s %14s\n' "case" "first frame ms" "RSS MiB" "idle CPU %"
for c in bare auth silent home; do
  [ -z "${RESULTS[$c]:-}" ] && continue
  case $c in
    bare) label="bare Qt Widgets window" ;;
    auth) label="murmelwick, sign-in page" ;;
    silent) label="sign-in page, silent keychain" ;;
    home) label="murmelwick, stored session, main" ;;
  esac
  rss="$(median $c rss_kib)"
  [ "$rss" != "-" ] && rss="$(awk -v k="$rss" 'BEGIN {printf "%.1f", k/1024}')"
  printf '%-34s %16s %14s %14s\n' "$label" "$(median $c first_frame_ms)" "$rss" "$(median $c idle_cpu_pct)"
done
