#!/usr/bin/env bash
# Procedure-call throughput: send_message (and the lighter register_device)
# through the service's REST RPC at 8 and at 32 keep-alive clients, beside the
# same transaction through pgbench at as many clients, sent in one round trip
# (a pipeline: the caller's claims, role authenticated, the call, commit).
# Goal: the service reaches at least half of pgbench.
# REST_BENCH_LIGHT=0 skips register_device.
#
# send_message lets one sender post 30 times in 10 s, so the run signs up
# many senders (REST_BENCH_SENDERS, default 2000: enough for 6,000 calls/s)
# and both sides take them in turn. Needs the stack environment:
#   eval "$(MW_STACK=perf ./dev stack env)"
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
: "${MW_API_URL:?run inside the stack environment (eval \"\$(./dev stack env)\")}"
BIN="${MW_BUILD_DIR:-$HERE/../../build}/bin/rest_throughput_load"
[ -x "$BIN" ] || { echo "rest_throughput: $BIN is missing; build first" >&2; exit 1; }
CLIENTS_LIST="${REST_BENCH_CLIENTS:-8 32}"
SECS="${REST_BENCH_SECONDS:-10}"
SENDERS="${REST_BENCH_SENDERS:-2000}"
SENDERS=$(( (SENDERS + 1) / 2 * 2 ))
HALF=$((SENDERS / 2))
HOSTPORT="${MW_API_URL#http://}"
HOST="${HOSTPORT%%:*}"
PORT="${HOSTPORT##*:}"
WORK="${MW_STACK_DIR:-/tmp}/bench-rest-throughput"
mkdir -p "$WORK"
chmod 700 "$WORK"
PSQL=(psql "$MW_PG_CONNINFO" -X -q -v ON_ERROR_STOP=1)

# Senders -----------------------------------------------------------------------
# Tokens live an hour; a set younger than 45 minutes of the same size is reused.
fresh_set() {
  [ -f "$WORK/senders.tsv" ] && [ "$(wc -l <"$WORK/senders.tsv")" -eq "$SENDERS" ] \
    && [ -n "$(find "$WORK/senders.tsv" -mmin -45)" ] \
    && [ "$("${PSQL[@]}" -At -c "select count(*) from bench_rest.users u join auth.users a on a.id = u.uid" 2>/dev/null)" = "$SENDERS" ]
}

if ! fresh_set; then
  # Sign-ups younger than 45 minutes are kept; only the missing ones are made.
  if [ ! -f "$WORK/signups.started" ] || [ -z "$(find "$WORK/signups.started" -mmin -45)" ]; then
    : >"$WORK/signups.tsv"
    touch "$WORK/signups.started"
  fi
  sed -i '/^error/d' "$WORK/signups.tsv"
  HAVE="$(wc -l <"$WORK/signups.tsv")"
  # A stack reset since then took the accounts with it.
  if [ "$HAVE" -gt 0 ] && [ "$("${PSQL[@]}" -At -c "select count(*) from auth.users where id = any('{$(cut -f2 "$WORK/signups.tsv" | paste -sd,)}'::uuid[])")" != "$HAVE" ]; then
    : >"$WORK/signups.tsv"
    HAVE=0
  fi
  if [ "$HAVE" -gt "$SENDERS" ]; then
    head -n "$SENDERS" "$WORK/signups.tsv" >"$WORK/signups.tmp" && mv "$WORK/signups.tmp" "$WORK/signups.tsv"
    HAVE="$SENDERS"
  fi
  echo "rest_throughput: signing up $((SENDERS - HAVE)) senders ($HAVE kept)"
  STAMP="$(date +%s | tail -c 7)"
  # Sign-up allows 1000 per hour from one address: spread them over loopback addresses.
  signup() {
    local i="$1" src="127.0.$((200 + $1 / 900)).$((1 + $1 % 200))"
    curl -sS --interface "$src" -X POST "$MW_API_URL/auth/v1/signup" -H "apikey: $MW_ANON_KEY" \
      -H 'Content-Type: application/json' \
      -d "{\"email\":\"rt$STAMP-$i@bench.invalid\",\"password\":\"Carga-senha-9182\",\"data\":{\"username\":\"rt${STAMP}_$i\",\"display_name\":\"Carga $i\"}}" \
      | jq -r --arg i "$i" 'if .access_token then [$i, .user.id, .access_token] | @tsv else "error\t" + (tostring) end'
  }
  export -f signup
  export MW_API_URL MW_ANON_KEY STAMP
  if [ "$HAVE" -lt "$SENDERS" ]; then
    seq "$HAVE" $((SENDERS - 1)) | xargs -P 12 -I{} bash -c 'signup {}' >>"$WORK/signups.tsv"
  fi
  if grep -q '^error' "$WORK/signups.tsv"; then
    echo "rest_throughput: sign-up failed: $(grep -m1 '^error' "$WORK/signups.tsv")" >&2
    exit 1
  fi
  # Pair sender k with sender k + N/2 as accepted contacts in a direct
  # conversation; the pair is half a round apart, so its two calls rarely
  # wait on the conversation's row together.
  "${PSQL[@]}" -v half="$HALF" <<SQL
drop schema if exists bench_rest cascade;
create schema bench_rest;
create table bench_rest.users (i integer primary key, uid uuid not null, token text not null, claims text, conv uuid);
\copy bench_rest.users (i, uid, token) from '$WORK/signups.tsv'
insert into public.contacts (requester, addressee, status, accepted_at)
select a.uid, b.uid, 'accepted', now()
  from bench_rest.users a join bench_rest.users b on b.i = a.i + :half
 where a.i < :half
on conflict do nothing;
update bench_rest.users u set conv = private.ensure_direct(a.uid, b.uid)
  from bench_rest.users a join bench_rest.users b on b.i = a.i + :half
 where a.i < :half and u.i in (a.i, b.i);
-- The claims the service puts in request.jwt.claims: the token's payload.
update bench_rest.users set claims = convert_from(decode(rpad(translate(split_part(token, '.', 2), '-_', '+/'),
  (length(split_part(token, '.', 2)) + 3) / 4 * 4, '='), 'base64'), 'utf8');
create sequence bench_rest.turn;
SQL
  "${PSQL[@]}" -At -F $'\t' -c "select token, conv from bench_rest.users order by i" >"$WORK/senders.tsv"
  chmod 600 "$WORK/senders.tsv" "$WORK/signups.tsv"
fi

# Measuring -------------------------------------------------------------------------
# The service's event-loop thread over its run: time on a CPU and time runnable
# but waiting for one (a busy host starves a single thread first).
SPID="$(cat "${MW_STACK_DIR:-/nonexistent}/server.pid" 2>/dev/null || true)"
sched() { { [ -n "$SPID" ] && [ -r "/proc/$SPID/schedstat" ] && cat "/proc/$SPID/schedstat"; } || echo "0 0 0"; }

# measure <procedure> <JSON body for the service> <the same call in SQL> <clients>
RUNS=0
measure() {
  local proc="$1" body="$2" call="$3" CLIENTS="$4" script="$WORK/$1.pgb"
  # Each sender's 10-second window empties after the previous run.
  [ "$RUNS" -gt 0 ] && sleep 11
  RUNS=$((RUNS + 1))
  # One round trip per transaction: the five statements go out as one pipeline.
  cat >"$script" <<PGB
\\startpipeline
begin;
select set_config('request.jwt.claims', s.claims, true), set_config('bench.conversation', s.conv::text, true)
  from bench_rest.users s where s.i = (select nextval('bench_rest.turn') % $SENDERS);
set local role authenticated;
select $call;
commit;
\\endpipeline
PGB
  "${PSQL[@]}" -c "vacuum analyze public.messages, public.rate_events, public.conversations, public.conversation_members, public.devices, public.access_log"
  local pgb pgb_tps pgb_lat
  pgb="$(pgbench "$MW_PG_CONNINFO" -n -M prepared -c "$CLIENTS" -j "$CLIENTS" -T "$SECS" -f "$script" 2>&1 || true)"
  pgb_tps="$(printf '%s\n' "$pgb" | awk '/^tps = / {print int($3)}')"
  pgb_lat="$(printf '%s\n' "$pgb" | awk '/^latency average/ {print $4}')"
  if printf '%s\n' "$pgb" | grep -q 'aborted\|ERROR'; then
    echo "rest_throughput: pgbench reported errors:" >&2
    printf '%s\n' "$pgb" | grep -m3 'aborted\|ERROR' >&2
  fi

  # Each sender's 10-second window empties before the service's run.
  sleep 11

  local s0 s1 w0 w1 out cpu
  s0="$(sched)"; w0="$(date +%s.%N)"
  out="$("$BIN" "$HOST" "$PORT" "/rest/v1/rpc/$proc" "$MW_ANON_KEY" "$WORK/senders.tsv" "$body" "$CLIENTS" "$SECS" 1)"
  s1="$(sched)"; w1="$(date +%s.%N)"
  cpu="$(echo "$s0 $s1" | awk -v a="$w0" -v b="$w1" '{ printf "on a CPU %.0f%%, waiting for one %.0f%%", ($4 - $1) / 1e7 / (b - a), ($5 - $2) / 1e7 / (b - a) }')"
  get() { printf '%s\n' "$out" | awk -v k="$1" '$1 == k {print $2}'; }
  local rps failed
  rps="$(get calls_per_second)"
  failed="$(get failed)"
  echo "rest_throughput: $proc through the service ${rps} calls/s (p50 $(get p50_ms) ms, p99 $(get p99_ms) ms, ${failed} failed, $(get io_errors) connection errors) at ${CLIENTS} clients, ${SENDERS} callers"
  [ -n "$SPID" ] && echo "rest_throughput:   service event-loop thread: ${cpu} of its run"
  [ "${failed:-0}" = 0 ] || printf '%s\n' "$out" | grep '^first_error\|^status_' | sed 's/^/rest_throughput:   /'
  echo "rest_throughput: $proc through pgbench (pipelined) ${pgb_tps} tx/s (latency ${pgb_lat} ms) at ${CLIENTS} clients; floor (0.5x) $((pgb_tps / 2)) calls/s"
  awk -v a="$rps" -v b="$pgb_tps" -v p="$proc" -v c="$CLIENTS" 'BEGIN { if (b > 0) printf "rest_throughput: %s at %d clients ratio %.2fx (goal >= 0.50x)\n", p, c, a / b }'
}

for clients in $CLIENTS_LIST; do
  # The message a person sends: a checked single-row insert with its bookkeeping.
  measure send_message '{"p_id":"{id}","p_conversation":"{conversation}","p_body":"Mensagem de carga"}' \
    "public.send_message(gen_random_uuid(), current_setting('bench.conversation')::uuid, 'Mensagem de carga')" "$clients"
  # A light write without a per-sender limit: the caller's device row (upsert) and an access record.
  if [ "${REST_BENCH_LIGHT:-1}" = 1 ]; then
    measure register_device '{"p_name":"Carga","p_platform":"linux","p_app_version":"1.0.0"}' \
      "public.register_device('Carga', 'linux', '1.0.0')" "$clients"
  fi
done
