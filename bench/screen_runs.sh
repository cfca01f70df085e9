# Shared by the screen benches: sourced after BIN, RUNS and WORK are set.
#   start_display <first> <last>   an Xvfb display of that range, unless MW_BENCH_PLATFORM=offscreen
#   run_all                        RUNS processes of BIN, each with folders of its own, into $WORK/runs
#   row <label> <field> <floor field or -> <goal>   min / median / max beside the floor's
XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

start_display() {
  if [ "${MW_BENCH_PLATFORM:-}" != offscreen ] && command -v Xvfb >/dev/null; then
    for n in $(seq "$1" "$2"); do
      [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n" QT_QPA_PLATFORM=xcb
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    done
  fi
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
}

run_all() {
  : >"$WORK/runs"
  for i in $(seq "$RUNS"); do
    XDG_DATA_HOME="$WORK/data$i" XDG_CONFIG_HOME="$WORK/config$i" XDG_CACHE_HOME="$WORK/cache$i" \
      DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
      timeout 300 "$BIN" 2>/dev/null | grep '^{' >>"$WORK/runs"
    echo "run $i/$RUNS done" >&2
  done
}

stats() { # <field>: min median max
  grep -o "\"$1\":[0-9.e+-]*" "$WORK/runs" | cut -d: -f2 | sort -g |
    awk '{a[NR]=$1} END {if (NR==0) {print "- - -"; exit}
         m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.2f %.2f %.2f\n", a[1], m, a[NR]}'
}
ROW_WIDTH="${ROW_WIDTH:-40}"
header() { printf "%-${ROW_WIDTH}s %8s %8s %8s   %8s %8s %8s   %s\n" "figure" "min" "median" "max" "floor min" "median" "max" "goal"; }
row() {
  read -r a b c <<<"$(stats "$2")"
  if [ "$3" = - ]; then d=-; e=-; f=-; else read -r d e f <<<"$(stats "$3")"; fi
  printf "%-${ROW_WIDTH}s %8s %8s %8s   %8s %8s %8s   %s\n" "$1" "$a" "$b" "$c" "$d" "$e" "$f" "$4"
}
