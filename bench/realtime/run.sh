#!/usr/bin/env bash
# Realtime figures, each beside its floor: fan-out to 500 sockets, commit-to-delivery latency
# at 500 row changes per second, row-change deliveries per second under row-level security,
# memory per idle socket, and the product's shape (reader topics, send_message, groups of 50).
# Needs the stack environment (./dev bench sets it).
set -uo pipefail
BIN="${MW_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}/bin/rt_bench"
[ -x "$BIN" ] || { echo "realtime bench: $BIN is missing; build first"; exit 1; }
[ -n "${MW_API_URL:-}" ] || { echo "realtime bench: MW_API_URL is not set"; exit 1; }
ulimit -n 20000 2>/dev/null || true
rc=0
"$BIN" fanout 500 100 3 400 || rc=1
"$BIN" latency 500 5 || rc=1
"$BIN" rows 50 2000 || rc=1
"$BIN" idle 2000 || rc=1
# The product's shape as it grows, each size on a fresh service of this build (so that its
# memory per user starts from an empty heap): first with the sockets on their own epoll set,
# then on QWebSocket in Qt's loop (realtime/sockets=qt), the path before, in the same run.
OUT="$(dirname "$BIN")/../bench"
mkdir -p "$OUT"
port="${MW_API_URL##*:}"
fresh_service() {   # <sockets: epoll|qt> <port>; prints its pid
  local conf="$OUT/rt_$1_service.conf"
  sed -e "s/^port=.*/port=$2/" -e "s#^public_url=.*#public_url=http://127.0.0.1:$2#" "$MW_STACK_DIR/server.conf" >"$conf"
  printf '\n[realtime]\nsockets=%s\n' "$1" >>"$conf"
  chmod 600 "$conf"
  "$(dirname "$BIN")/murmelwick-server" --config "$conf" >>"$OUT/rt_$1_service.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$2/auth/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done
  echo "$pid"
}
for sockets in epoll qt; do
  echo "--- feeds, sockets: $sockets ---"
  for users in ${RT_BENCH_USERS:-100 1000 5000}; do
    qport=$((port + 40))
    qpid="$(fresh_service "$sockets" "$qport")"
    if [ "$sockets" = epoll ]; then
      MW_API_URL="http://127.0.0.1:$qport" MW_BENCH_SERVER_PID="$qpid" "$BIN" feeds "$users" 500 5 || rc=1
    else
      MW_API_URL="http://127.0.0.1:$qport" MW_BENCH_SERVER_PID="$qpid" "$BIN" feeds "$users" 500 5 || true
    fi
    kill "$qpid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$qpid" 2>/dev/null || break; sleep 0.1; done
  done
done
exit $rc
