#!/usr/bin/env bash
# Builds the gateway, the paint-only library and their tests with AddressSanitizer and
# UndefinedBehaviourSanitizer in a build folder of their own (default build-asan/), and runs
# them against the local stack named by MW_STACK (started if needed). Prints one line per
# test program and exits non-zero when a program fails or a sanitizer reports anything.
#
#   MW_STACK=<name> scripts/sanitize-gateway.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-asan}
jobs=${MW_JOBS:-6}
: "${MW_STACK:?set MW_STACK to your own stack name}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer" \
  -DMW_BUILD_BENCH=OFF -DMW_BUILD_SERVER=OFF >/dev/null
programs=(backend_unit_test media_unit_test media_stack_test realtime_stack_test backend_it_test
          entry_stack_test shell_screen_test ui_paint_test)
ninja -C "$build" -j"$jobs" "${programs[@]}" >/dev/null

"$root/dev" stack start >/dev/null
eval "$("$root/dev" stack env)"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 QT_QPA_PLATFORM=offscreen
failed=0
for p in "${programs[@]}"; do
  log="$build/$p.sanitize.log"
  rc=0
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent timeout 600 "$build/bin/$p" >"$log" 2>&1 || rc=$?
  reports=$(grep -c -E 'ERROR: AddressSanitizer|runtime error:' "$log" || true)
  echo "$p: exit $rc, sanitizer reports $reports ($log)"
  if [ "$rc" != 0 ] || [ "$reports" != 0 ]; then failed=1; fi
done
# The stored-session cases again on a private session bus (silent secret service included).
log="$build/backend_unit_session_bus.sanitize.log"
rc=0
dbus-run-session -- "$build/bin/backend_unit_test" --gtest_filter='SessionStore.*' >"$log" 2>&1 || rc=$?
reports=$(grep -c -E 'ERROR: AddressSanitizer|runtime error:' "$log" || true)
echo "backend_unit_test (session bus): exit $rc, sanitizer reports $reports ($log)"
if [ "$rc" != 0 ] || [ "$reports" != 0 ]; then failed=1; fi
exit $failed
