#!/usr/bin/env bash
# Applies the local service's bootstrap (what a hosted project already has)
# and then every migration not yet recorded, each in its own transaction.
# Connection comes from the usual PG* variables; $1 is the database.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DB="${1:-postgres}"
PSQL=(psql -X -q -v ON_ERROR_STOP=1 -d "$DB")

if [ "${MW_SKIP_BOOTSTRAP:-0}" != 1 ]; then
  for f in "$ROOT"/server/sql/*.sql; do
    [ -e "$f" ] || continue
    "${PSQL[@]}" -1 -f "$f" >/dev/null
  done
fi

"${PSQL[@]}" <<'SQL' >/dev/null
create schema if not exists supabase_migrations;
create table if not exists supabase_migrations.schema_migrations (
  version text primary key,
  name text,
  statements text[]
);
SQL

for f in "$ROOT"/supabase/migrations/*.sql; do
  [ -e "$f" ] || continue
  base="$(basename "$f" .sql)"
  version="${base%%_*}"
  name="${base#*_}"
  done_already="$("${PSQL[@]}" -At -c "select 1 from supabase_migrations.schema_migrations where version = '$version'")"
  [ "$done_already" = 1 ] && continue
  # version comes from our own file names (digits only), checked here.
  [[ "$version" =~ ^[0-9]+$ ]] || { echo "migrate: bad file name $f" >&2; exit 1; }
  {
    echo "begin;"
    cat "$f"
    echo ";"
    echo "insert into supabase_migrations.schema_migrations(version, name) values ('$version', :'mname');"
    echo "commit;"
  } | "${PSQL[@]}" -v mname="$name" >/dev/null
  echo "migrate: applied $base"
done
