#!/usr/bin/env bash
# Procedure-call throughput: the same one-row insert through the service's REST RPC
# and through pgbench (each transaction as the REST layer runs it), at 8 clients.
# Goal: the service reaches at least half of pgbench. Needs the stack environment.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
: "${MW_API_URL:?run inside the stack environment (eval \"\$(./dev stack env)\")}"
BIN="${MW_BUILD_DIR:-$HERE/../../build}/bin/rpc_bench"
CLIENTS="${RPC_BENCH_CLIENTS:-8}"
SECONDS_RUN="${RPC_BENCH_SECONDS:-10}"
PSQL=(psql "$MW_PG_CONNINFO" -X -q -v ON_ERROR_STOP=1 -c "set client_min_messages = warning" -f -)

# A bench-only table and procedure, created once in the stack's database.
"${PSQL[@]}" <<'SQL'
create table if not exists public.bench_rpc_rows (
  id bigint generated always as identity primary key,
  owner uuid not null default auth.uid(),
  n integer not null,
  created_at timestamptz not null default now()
);
alter table public.bench_rpc_rows enable row level security;
do $$ begin
  if not exists (select 1 from pg_policies where tablename = 'bench_rpc_rows' and policyname = 'own rows') then
    create policy "own rows" on public.bench_rpc_rows for insert to authenticated with check (owner = auth.uid());
  end if;
end $$;
grant insert on public.bench_rpc_rows to authenticated;
create or replace function public.bench_rpc_insert(p_n integer) returns void
  language sql security invoker set search_path = public as
  $$ insert into public.bench_rpc_rows (n) values (p_n) $$;
revoke execute on function public.bench_rpc_insert(integer) from public, anon;
grant execute on function public.bench_rpc_insert(integer) to authenticated;
SQL

# One user to call it.
EMAIL="rpc-bench-$(date +%s)@bench.invalid"
UNAME="rpcb$(date +%s | tail -c 9)"
SIGNUP="$(curl -fsS -X POST "$MW_API_URL/auth/v1/signup" -H "apikey: $MW_ANON_KEY" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$EMAIL\",\"password\":\"Bench-senha-123\",\"data\":{\"username\":\"$UNAME\",\"display_name\":\"Bench\"}}")"
TOKEN="$(printf '%s' "$SIGNUP" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).access_token))')"
UID_="$(printf '%s' "$SIGNUP" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).user.id))')"

# pgbench: the transaction the REST layer runs for the call (role, claims, the call).
SCRIPT="$(mktemp)"
cat >"$SCRIPT" <<PGB
\set n random(1, 1000000)
begin;
select set_config('role', 'authenticated', true), set_config('request.jwt.claims', '{"sub":"$UID_","role":"authenticated"}', true);
select public.bench_rpc_insert(:n);
commit;
PGB
PGB_TPS="$(pgbench "$MW_PG_CONNINFO" -n -M prepared -c "$CLIENTS" -j 4 -T "$SECONDS_RUN" -f "$SCRIPT" 2>/dev/null \
  | awk '/^tps = / {print int($3)}')"
rm -f "$SCRIPT"

OUT="$("$BIN" "$MW_API_URL" /rest/v1/rpc/bench_rpc_insert "$MW_ANON_KEY" "$TOKEN" '{"p_n":7}' "$CLIENTS" "$SECONDS_RUN")"
RPS="$(printf '%s\n' "$OUT" | awk '/^requests_per_second/ {print $2}')"
ERR="$(printf '%s\n' "$OUT" | awk '/^errors/ {print $2}')"
P50="$(printf '%s\n' "$OUT" | awk '/^p50_ms/ {print $2}')"
P99="$(printf '%s\n' "$OUT" | awk '/^p99_ms/ {print $2}')"
FLOOR=$((PGB_TPS / 2))
echo "rpc: service ${RPS} calls/s (p50 ${P50} ms, p99 ${P99} ms, ${ERR} errors) at ${CLIENTS} clients"
echo "rpc: pgbench ${PGB_TPS} tx/s with the same transaction; floor (0.5x) ${FLOOR} calls/s"
awk -v a="$RPS" -v b="$PGB_TPS" 'BEGIN { if (b > 0) printf "rpc: ratio %.2fx (goal >= 0.50x)\n", a / b }'
