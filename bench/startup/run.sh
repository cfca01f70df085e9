#!/usr/bin/env bash
# Start-up benchmark: time to the first frame on the display server of the
# sign-in page, of the main screen with a stored session, and of the
# conversation list of an account with 500 conversations; resident memory and
# CPU after 10 s idle. Each run measures a bare Qt Widgets window beside the
# program, as the floor.
#
#   MW_BUILD_DIR  build folder (default: <repo>/build)
#   RUNS          runs per case (default 5)
#   MW_API_URL, MW_ANON_KEY   the stack for the signed-in cases (skipped without)
#   MW_PG_CONNINFO            its database, to give the 500 conversations (that case is skipped without)
#   MW_BENCH_PLATFORM=offscreen   skip Xvfb even when it is installed
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/startup"
BUILD="${MW_BUILD_DIR:-$ROOT/build}"
RUNS="${RUNS:-5}"
IDLE="${MW_BENCH_IDLE_S:-10}"
ROWS=500
OWNER="bench_home"

cmake --build "$BUILD" --target startup_probe startup_bare startup_silent_secrets murmelwick app >/dev/null

# The signed-in cases need a program that talks to this stack. Backend URL and
# key are build settings, so they get a build folder of their own, with the
# test seam that lets the program skip the single-instance claim.
SESSION_BUILD=""
if [ -n "${MW_API_URL:-}" ] && [ -n "${MW_ANON_KEY:-}" ]; then
  SESSION_BUILD="${BUILD}-startup-session"
  cmake -S "$ROOT" -B "$SESSION_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$(grep -m1 CMAKE_BUILD_TYPE: "$BUILD/CMakeCache.txt" | cut -d= -f2)" \
    -DMW_BUILD_SERVER=OFF -DMW_BUILD_TESTS=OFF -DMW_BUILD_BENCH=ON -DMW_TEST_SEAMS=ON \
    -DMW_BACKEND_URL="$MW_API_URL" -DMW_PUBLISHABLE_KEY="$MW_ANON_KEY" >/dev/null
  cmake --build "$SESSION_BUILD" --target startup_probe startup_session app >/dev/null
fi

# A real X server when there is one, so the frame is really put on a display.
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
# The stored session goes to a file under the run's data folder, not to a keyring.
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"

# The 500 conversations, once per stack.
LIST=""
if [ -n "$SESSION_BUILD" ] && [ -n "${MW_PG_CONNINFO:-}" ]; then
  d="$WORK/owner"; mkdir -p "$d"
  if XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" "$SESSION_BUILD/bin/startup_session" --owner "$OWNER" 2>/dev/null &&
     psql "$MW_PG_CONNINFO" -X -q -v owner="$OWNER" -f "$HERE/seed_conversations.sql" >/dev/null; then
    LIST=1
  else
    echo "run.sh: could not give $OWNER its conversations; that case is skipped" >&2
  fi
fi

# The program claims a machine-wide port. When something else holds it (another
# copy of the program, a test), the probe would end as a second instance or
# wait for an answer: then this run skips the claim. Checked before every start.
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/47653) 2>/dev/null; }

measure() { # <dir> <command...>: one JSON line
  local dir="$1"; shift
  mkdir -p "$dir"
  local extra=()
  if port_taken; then extra=(MW_TEST_NO_SINGLE_INSTANCE=1); fi
  env XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" "${extra[@]}" \
    MW_BENCH_T0="$(date +%s%N)" MW_BENCH_IDLE_S="$IDLE" timeout 120 "$@" 2>/dev/null | tail -1 || true
}

# The sign-in page again, on a session bus of its own where a secret service
# owns its name but never answers (a hung keyring): the session store's wait for
# the credential store must not hold the first frame. The clock starts once the
# bus and the silent service are up, just before the program.
silent() { # <dir> <command...>
  dbus-run-session -- bash -c '
    "$0" >"$1/silent.out" 2>/dev/null & pid=$!
    for _ in $(seq 100); do grep -q ready "$1/silent.out" 2>/dev/null && break; sleep 0.05; done
    shift 1; MW_BENCH_T0="$(date +%s%N)" "$@"; kill $pid 2>/dev/null' "$BUILD/bin/startup_silent_secrets" "$@"
}
SILENT=""
command -v dbus-run-session >/dev/null && SILENT=1

declare -A RESULTS
for i in $(seq "$RUNS"); do
  if [ -n "$SILENT" ]; then
    d="$WORK/silent$i"; mkdir -p "$d"
    RESULTS[silent]+="$(silent "$d" env MW_BENCH_TARGET=mw::AuthPage XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" \
      XDG_CACHE_HOME="$d/cache" MW_BENCH_IDLE_S="$IDLE" \
      timeout 120 "$BUILD/bin/startup_probe" 2>/dev/null | tail -1)"$'\n'
  fi
  RESULTS[bare]+="$(measure "$WORK/bare$i" "$BUILD/bin/startup_bare")"$'\n'
  RESULTS[auth]+="$(MW_BENCH_TARGET=mw::AuthPage measure "$WORK/auth$i" "$BUILD/bin/startup_probe")"$'\n'
  if [ -n "$SESSION_BUILD" ]; then
    d="$WORK/home$i"; mkdir -p "$d"
    XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" "$SESSION_BUILD/bin/startup_session" 2>/dev/null
    RESULTS[home]+="$(MW_BENCH_TARGET=mw::Home measure "$d" "$SESSION_BUILD/bin/startup_probe")"$'\n'
  fi
  if [ -n "$LIST" ]; then
    d="$WORK/list$i"; mkdir -p "$d"
    XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" "$SESSION_BUILD/bin/startup_session" --owner "$OWNER" 2>/dev/null
    RESULTS[list]+="$(MW_BENCH_TARGET=mw::Home MW_BENCH_VIEW=conversationList MW_BENCH_ROWS=$ROWS \
      measure "$d" "$SESSION_BUILD/bin/startup_probe")"$'\n'
  fi
  echo "run $i/$RUNS done" >&2
done

values() { printf '%s' "${RESULTS[$1]:-}" | grep -o "\"$2\":[0-9.]*" | cut -d: -f2 | sort -n; }
stat() { # <case> <field> <min|median|max>
  values "$1" "$2" | awk -v s="$3" '{a[NR]=$1} END {
    if (NR==0) { print "-"; exit }
    if (s=="min") print a[1]; else if (s=="max") print a[NR];
    else if (NR%2) print a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2 }'
}

presented="$(values bare presented | head -1)"
echo "platform: $PLATFORM, runs: $RUNS, idle: ${IDLE}s; frame stamped $([ "$presented" = 1 ] && echo "on the display server (X round trip)" || echo "after the flush (no display server)")"
printf '%-40s %24s %12s %10s %10s %10s\n' "case" "frame ms min/med/max" "× bare" "paint ms" "RSS MiB" "idle CPU %"
bare_med="$(stat bare first_frame_ms median)"
for c in bare auth silent home list; do
  [ -z "${RESULTS[$c]:-}" ] && continue
  case $c in
    bare) label="bare Qt Widgets window (floor)" ;;
    auth) label="murmelwick, sign-in page" ;;
    silent) label="sign-in page, silent keychain" ;;
    home) label="murmelwick, stored session, main" ;;
    list) label="murmelwick, stored session, $ROWS chats" ;;
  esac
  med="$(stat $c first_frame_ms median)"
  ratio="$(awk -v a="$med" -v b="$bare_med" 'BEGIN {if (b>0 && a!="-") printf "%.2f", a/b; else print "-"}')"
  rss="$(stat $c rss_kib median)"
  [ "$rss" != "-" ] && rss="$(awk -v k="$rss" 'BEGIN {printf "%.1f", k/1024}')"
  printf '%-40s %24s %12s %10s %10s %10s\n' "$label" \
    "$(stat $c first_frame_ms min) / $med / $(stat $c first_frame_ms max)" "$ratio" \
    "$(stat $c paint_ms median)" "$rss" "$(stat $c idle_cpu_pct median)"
done
