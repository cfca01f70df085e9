#!/usr/bin/env bash
# Applies the bootstrap and every migration to a new empty database through
# scripts/migrate.sh, twice; the second run must change nothing in the schema.
set -uo pipefail
if [ -z "${MW_PG_CONNINFO:-}" ]; then
  echo "MW_PG_CONNINFO is not set; skipping"
  exit 77
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# libpq conninfo -> PG* variables for the tools
for kv in $MW_PG_CONNINFO; do
  case "$kv" in
    host=*) export PGHOST="${kv#host=}" ;;
    port=*) export PGPORT="${kv#port=}" ;;
    user=*) export PGUSER="${kv#user=}" ;;
    password=*) export PGPASSWORD="${kv#password=}" ;;
  esac
done
db="mw_migrate_check_$$"
work="$(mktemp -d)"
cleanup() { dropdb --if-exists "$db" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
createdb "$db" || exit 1
"$root/scripts/migrate.sh" "$db" >"$work/first.log" 2>&1 || { cat "$work/first.log"; echo "first run failed"; exit 1; }
pg_dump -s -d "$db" | grep -v '^\\\(un\)\?restrict' >"$work/first.sql"
"$root/scripts/migrate.sh" "$db" >"$work/second.log" 2>&1 || { cat "$work/second.log"; echo "second run failed"; exit 1; }
pg_dump -s -d "$db" | grep -v '^\\\(un\)\?restrict' >"$work/second.sql"
applied="$(grep -c '^migrate: applied' "$work/first.log")"
again="$(grep -c '^migrate: applied' "$work/second.log")"
echo "first run applied $applied migrations, second run $again"
if ! diff -u "$work/first.sql" "$work/second.sql"; then
  echo "the second run changed the schema"
  exit 1
fi
[ "$applied" -gt 0 ] && [ "$again" -eq 0 ] || { echo "unexpected migration counts"; exit 1; }
echo "ok: second run changed nothing"
