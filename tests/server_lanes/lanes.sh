#!/usr/bin/env bash
# One keep-alive connection that starts with a REST call and then mixes in the other
# services: every answer must be right, and the connection must be the same one throughout.
set -euo pipefail
[ -n "${MW_API_URL:-}" ] || { echo "no stack"; exit 77; }
H=(-H "apikey: $MW_ANON_KEY" -H "Authorization: Bearer $MW_ANON_KEY" -H "Content-Type: application/json")
rpc="$MW_API_URL/rest/v1/rpc/username_available"
out="$(curl -sS "${H[@]}" -w '\n%{http_code} %{num_connects}\n' \
  -X POST -d '{"p_username":"ninguem_aqui_1"}' "$rpc" \
  --next "${H[@]}" -w '\n%{http_code} %{num_connects}\n' "$MW_API_URL/auth/v1/settings" \
  --next "${H[@]}" -w '\n%{http_code} %{num_connects}\n' -X POST -d '{"p_username":"ninguem_aqui_2"}' "$rpc" \
  --next "${H[@]}" -w '\n%{http_code} %{num_connects}\n' "$MW_API_URL/functions/v1/turn-credentials" \
  --next "${H[@]}" -w '\n%{http_code} %{num_connects}\n' -X POST -d '{"p_username":"ninguem_aqui_3"}' "$rpc")"
echo "$out"
codes="$(echo "$out" | grep -E '^[0-9]{3} [0-9]+$' | tr '\n' ' ')"
# REST 200, auth settings 200, REST 200, the function refuses an anonymous caller (401), REST 200;
# only the first request opens a connection.
expected="200 1 200 0 200 0 401 0 200 0 "
if [ "$codes" != "$expected" ]; then
  echo "got:      $codes"
  echo "expected: $expected"
  exit 1
fi
[ "$(echo "$out" | grep -c '^true$')" -eq 3 ] || { echo "REST answers wrong"; exit 1; }
echo "ok"
