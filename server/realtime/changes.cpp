#include "realtime/changes.h"

#include <QDebug>
#include <QSocketNotifier>

#include <libpq-fe.h>

namespace mws::rt {

// The SQL below spells this name out in its pg_notify calls, so a change must be made in both
// places. Keep it in lower case: LISTEN gets it unquoted and folds it, while pg_notify takes the
// text as it is. Two kinds of payload share the channel, row notes and {"ddl":true} after a schema
// change.
const char *const kChangeChannel = "mw_realtime_changes";

// The script can run again on a database that already has these objects. Its last statement
// attaches the triggers, so the functions must stand before it. Primary key columns reach
// mw_capture as trigger arguments; a table without a key sends empty key objects, and mw_visible
// names no subscriber for it. A body of 7950 bytes is over the 7900 cut, so rows are left out and
// f is set. Watch entries older than two minutes no longer count and need refreshing sooner. An
// error while mw_ddl updates the triggers becomes a warning, so the schema change still goes
// through.
QByteArray captureSetupSql()
{
    // One note per row. The note carries the primary key always and the row itself when the
    // whole note stays under NOTIFY's 8000-byte limit; otherwise the service reads it by key.
    // The old row travels only with replica identity full, as logical replication would give it.
    return R"SQL(
set client_min_messages = warning;

-- Tables somebody subscribes to, per running service; rows are refreshed while they are wanted.
-- Writes to tables nobody watches pay for no note at all.
create table if not exists realtime.mw_watch (
  instance uuid not null,
  relid oid not null,            -- 0: every table of schema_name
  schema_name text not null default '',
  seen timestamptz not null default now(),
  primary key (instance, relid, schema_name)
);
create index if not exists mw_watch_relid on realtime.mw_watch (relid);
grant select on realtime.mw_watch to public;

create or replace function realtime.mw_capture() returns trigger
language plpgsql set search_path = pg_catalog as $fn$
declare
  rec jsonb;
  old_rec jsonb;
  note jsonb;
  body text;
begin
  if not exists (select 1 from realtime.mw_watch w
                  where w.relid in (tg_relid, 0) and (w.relid <> 0 or w.schema_name = tg_table_schema)
                    and w.seen > now() - interval '2 minutes') then
    return null;
  end if;
  note := jsonb_build_object('o', tg_relid, 's', tg_table_schema, 't', tg_table_name, 'y', tg_op,
    'ts', to_char(clock_timestamp() at time zone 'utc', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'));
  if tg_op <> 'DELETE' then
    rec := to_jsonb(new);
    note := note || jsonb_build_object('k', (select coalesce(jsonb_object_agg(k, rec -> k), '{}'::jsonb) from unnest(tg_argv) k));
  end if;
  if tg_op <> 'INSERT' then
    old_rec := to_jsonb(old);
    note := note || jsonb_build_object('ok', (select coalesce(jsonb_object_agg(k, old_rec -> k), '{}'::jsonb) from unnest(tg_argv) k));
    if (select c.relreplident from pg_class c where c.oid = tg_relid) <> 'f' then
      old_rec := null;
    end if;
  end if;
  body := note::text;
  if rec is not null then
    body := (note || jsonb_build_object('r', rec))::text;
  end if;
  if old_rec is not null then
    body := (body::jsonb || jsonb_build_object('or', old_rec))::text;
  end if;
  if octet_length(body) > 7900 then
    body := (note || '{"f":true}'::jsonb)::text;
  end if;
  perform pg_notify('mw_realtime_changes', body);
  return null;
end
$fn$;

create or replace function realtime.mw_sync_capture() returns void
language plpgsql set search_path = pg_catalog as $fn$
declare
  r record;
begin
  for r in
    select c.oid as rel, format('%I.%I', n.nspname, c.relname) as qname,
           (select string_agg(format('t.%I = (p_key->>%L)::%s', a.attname, a.attname,
                                     format_type(a.atttypid, a.atttypmod)), ' and ')
              from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey)
             where i.indrelid = c.oid and i.indisprimary) as cond,
           'realtime.mw_capture(' || coalesce((
              select string_agg(quote_literal(a.attname), ', ' order by k.ord)
                from pg_index i
                cross join lateral unnest(i.indkey) with ordinality as k(attnum, ord)
                join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum
               where i.indrelid = c.oid and i.indisprimary), '') || ')' as want,
           (select pg_get_triggerdef(t.oid) from pg_trigger t
             where t.tgrelid = c.oid and t.tgname = 'mw_realtime_capture') as have
      from pg_publication_tables p
      join pg_namespace n on n.nspname = p.schemaname
      join pg_class c on c.relnamespace = n.oid and c.relname = p.tablename
     where p.pubname = 'supabase_realtime' and c.relkind = 'r'
  loop
    if r.have is null or right(r.have, length(r.want)) <> r.want then
      execute format('drop trigger if exists mw_realtime_capture on %s', r.qname);
      execute format('create trigger mw_realtime_capture after insert or update or delete on %s '
                     'for each row execute function %s', r.qname, r.want);
    end if;
    -- Per table, the visibility check as static SQL: its plan is cached across subscribers
    -- (the row rules read the claims at execution time), where a dynamic statement would be
    -- planned again for each one.
    if r.cond is not null then
      execute format($f$
        create or replace function realtime.%I(p_key jsonb, p_callers jsonb) returns setof integer
        language plpgsql set search_path = pg_catalog as $b$
        declare
          cl jsonb;
          ok boolean;
        begin
          for cl in select value from jsonb_array_elements(p_callers) loop
            perform set_config('role', cl->>'role', true);
            perform set_config('request.jwt.claims', cl->>'claims', true);
            perform set_config('request.jwt.claim.sub', coalesce(cl->>'sub', ''), true);
            perform set_config('request.jwt.claim.role', cl->>'role', true);
            begin
              select exists (select 1 from %s t where %s) into ok;
            exception when others then
              ok := false;
            end;
            if ok then
              return next (cl->>'i')::integer;
            end if;
          end loop;
          perform set_config('role', 'none', true);
        end
        $b$$f$, 'mw_visible_' || r.rel::text, r.qname, r.cond);
      execute format('revoke all on function realtime.%I(jsonb, jsonb) from public', 'mw_visible_' || r.rel::text);
    end if;
  end loop;
  for r in
    select p.proname
      from pg_proc p
     where p.pronamespace = 'realtime'::regnamespace and p.proname ~ '^mw_visible_[0-9]+$'
       and not exists (select 1 from pg_publication_tables t
                        where t.pubname = 'supabase_realtime'
                          and format('%I.%I', t.schemaname, t.tablename)::regclass::oid::text = substr(p.proname, 12))
  loop
    execute format('drop function if exists realtime.%I(jsonb, jsonb)', r.proname);
  end loop;
  for r in
    select format('%I.%I', n.nspname, c.relname) as qname
      from pg_trigger t
      join pg_class c on c.oid = t.tgrelid
      join pg_namespace n on n.oid = c.relnamespace
     where t.tgname = 'mw_realtime_capture'
       and not exists (select 1 from pg_publication_tables p
                        where p.pubname = 'supabase_realtime' and p.schemaname = n.nspname
                          and p.tablename = c.relname)
  loop
    execute format('drop trigger if exists mw_realtime_capture on %s', r.qname);
  end loop;
end
$fn$;

-- Tables added to the publication later (a new migration) are attached at once, and the
-- service drops what it knows of the tables' columns.
create or replace function realtime.mw_ddl() returns event_trigger
language plpgsql set search_path = pg_catalog as $fn$
begin
  -- A temporary table is never published: nothing to attach, no cache to drop (and the
  -- role that made it may not run the sync).
  if tg_tag in ('CREATE TABLE', 'ALTER TABLE')
     and not exists (select 1 from pg_event_trigger_ddl_commands() c
                      where c.schema_name is null or c.schema_name not like 'pg\_temp%') then
    return;
  end if;
  begin
    perform realtime.mw_sync_capture();
  exception when others then
    raise warning 'realtime: capture triggers not updated: %', sqlerrm;
  end;
  perform pg_notify('mw_realtime_changes', '{"ddl":true}');
end
$fn$;

do $$
begin
  if not exists (select 1 from pg_event_trigger where evtname = 'mw_realtime_ddl') then
    create event trigger mw_realtime_ddl on ddl_command_end
      when tag in ('ALTER PUBLICATION', 'CREATE PUBLICATION', 'ALTER TABLE', 'CREATE TABLE', 'DROP TABLE')
      execute function realtime.mw_ddl();
  end if;
end
$$;

-- Which subscribers may see a row: for each change, its primary key and the indices of its
-- subscribers in p_callers (role and claims, each sent once). The row is selected under each
-- subscriber's role and claims, so the table's SELECT policies decide. Returns
-- "change:subscriber" for every visible pair.
drop function if exists realtime.mw_visible(jsonb);
create or replace function realtime.mw_visible(p_checks jsonb, p_callers jsonb) returns setof text
language plpgsql set search_path = pg_catalog as $fn$
declare
  ch jsonb;
  cl jsonb;
  callers jsonb;
  cond text;
  stmt text;
  ok boolean;
  ok_i integer;
  seen integer[];
begin
  for ch in select value from jsonb_array_elements(p_checks) loop
    perform set_config('role', 'none', true);
    select coalesce(jsonb_agg(p_callers -> x.n::int order by x.ord), '[]'::jsonb) into callers
      from jsonb_array_elements_text(ch -> 'c') with ordinality as x(n, ord);
    if ch ? 'old' then
      -- A deleted row is checked as it was: put back (triggers and foreign keys off) for the
      -- length of a subtransaction that is always rolled back.
      seen := '{}';
      begin
        perform set_config('session_replication_role', 'replica', true);
        execute format('insert into %s overriding system value select * from jsonb_populate_record(null::%s, $1)',
                       (ch->>'rel')::oid::regclass, (ch->>'rel')::oid::regclass) using ch->'old';
        perform set_config('session_replication_role', 'origin', true);
        if exists (select 1 from pg_proc p where p.pronamespace = 'realtime'::regnamespace
                    and p.proname = 'mw_visible_' || (ch->>'rel')) then
          for ok_i in execute format('select * from realtime.%I($1, $2)', 'mw_visible_' || (ch->>'rel'))
                      using ch->'key', callers loop
            seen := seen || ok_i;
          end loop;
        end if;
        raise sqlstate 'MWR01';
      exception
        when sqlstate 'MWR01' then null;
        when others then seen := '{}';
      end;
      for ok_i in select unnest(seen) loop
        return next (ch->>'i') || ':' || ok_i;
      end loop;
      continue;
    end if;
    if exists (select 1 from pg_proc p where p.pronamespace = 'realtime'::regnamespace
                and p.proname = 'mw_visible_' || (ch->>'rel')) then
      for ok_i in execute format('select * from realtime.%I($1, $2)', 'mw_visible_' || (ch->>'rel'))
                  using ch->'key', callers loop
        return next (ch->>'i') || ':' || ok_i;
      end loop;
      continue;
    end if;
    select string_agg(format('t.%I = ($1->>%L)::%s', a.attname, a.attname, format_type(a.atttypid, a.atttypmod)), ' and ')
      into cond
      from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey)
     where i.indrelid = (ch->>'rel')::oid and i.indisprimary;
    continue when cond is null;
    stmt := format('select exists (select 1 from %s t where %s)', (ch->>'rel')::oid::regclass, cond);
    for cl in select value from jsonb_array_elements(callers) loop
      perform set_config('role', cl->>'role', true);
      perform set_config('request.jwt.claims', cl->>'claims', true);
      perform set_config('request.jwt.claim.sub', coalesce(cl->>'sub', ''), true);
      perform set_config('request.jwt.claim.role', cl->>'role', true);
      begin
        execute stmt into ok using ch->'key';
      exception when others then
        ok := false;
      end;
      if ok then
        return next (ch->>'i') || ':' || (cl->>'i');
      end if;
    end loop;
  end loop;
  perform set_config('role', 'none', true);
  perform set_config('request.jwt.claims', '', true);
  perform set_config('request.jwt.claim.sub', '', true);
end
$fn$;

create or replace function realtime.mw_fetch(p_rel oid, p_key jsonb) returns jsonb
language plpgsql set search_path = pg_catalog as $fn$
declare
  cond text;
  res jsonb;
begin
  select string_agg(format('t.%I = ($1->>%L)::%s', a.attname, a.attname, format_type(a.atttypid, a.atttypmod)), ' and ')
    into cond
    from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey)
   where i.indrelid = p_rel and i.indisprimary;
  if cond is null then
    return null;
  end if;
  execute format('select to_jsonb(t) from %s t where %s', p_rel::regclass, cond) into res using p_key;
  return res;
end
$fn$;

revoke all on function realtime.mw_sync_capture() from public;
revoke all on function realtime.mw_visible(jsonb, jsonb) from public;
revoke all on function realtime.mw_fetch(oid, jsonb) from public;

select realtime.mw_sync_capture();
)SQL";
}

ChangeListener::ChangeListener(QByteArray conninfo, QObject *parent) : QObject(parent), conninfo_(std::move(conninfo))
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &ChangeListener::start);
}

ChangeListener::~ChangeListener() { drop(); }

// Notifiers may be dropped from inside their own activation: never delete them there.
static void retire(QSocketNotifier *&n)
{
    if (n) {
        // Disabling stops new events for the descriptor, disconnecting keeps an event already
        // under way from reaching a slot, and the object is freed once control is back in the
        // event loop.
        n->setEnabled(false);
        n->disconnect();
        n->deleteLater();
    }
    // The pointer is passed by reference, so the member itself becomes null and a second call does
    // nothing more.
    n = nullptr;
}

void ChangeListener::drop()
{
    // The notifiers go before PQfinish, which closes the socket; otherwise they would watch a
    // closed descriptor or one reused for something else.
    retire(rn_);
    retire(wn_);
    // The system may hand out the same descriptor number again. With -1 here, watch sees a
    // difference and creates new notifiers.
    fd_ = -1;
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

void ChangeListener::fail()
{
    // Read before the reset below: lost is emitted only for a connection that had reached
    // Listening, not for each failed attempt to get there.
    const bool was = state_ == Listening;
    // The message belongs to the connection, so it is logged before drop frees it. conn_ is null
    // when PQconnectStart could not allocate.
    if (conn_)
        qWarning().noquote() << "realtime: change listener:" << QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
    drop();
    state_ = Idle;
    if (was)
        emit lost();
    // After a successful LISTEN the waits run 200, 400, 800, 1600 and 3200 ms, then stay at 5000,
    // because the doubled 6400 is capped.
    retry_.start(backoffMs_);
    backoffMs_ = qMin(backoffMs_ * 2, 5000);
}

// Called after each step to set what the event loop waits for next. Reading stays enabled so that
// notes and a closed connection are noticed at any time.
void ChangeListener::watch(bool write)
{
    // While connecting, libpq may move to another address and so another socket, which is why the
    // descriptor is asked for each time.
    const int fd = PQsocket(conn_);
    if (fd != fd_) {
        retire(rn_);
        retire(wn_);
        fd_ = fd;
        if (fd < 0)
            return;
        rn_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        wn_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(rn_, &QSocketNotifier::activated, this, &ChangeListener::onReadable);
        connect(wn_, &QSocketNotifier::activated, this, &ChangeListener::onWritable);
    }
    if (rn_)
        rn_->setEnabled(true);
    // An idle socket is nearly always writable, so leaving this enabled would wake the loop
    // without end.
    if (wn_)
        wn_->setEnabled(write);
}

void ChangeListener::start()
{
    // A call from outside and the retry timer can both end up here; whichever comes second finds
    // the state changed and does nothing.
    if (state_ != Idle)
        return;
    conn_ = PQconnectStart(conninfo_.constData());
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
        fail();
        return;
    }
    state_ = Connecting;
    // libpq asks callers to treat a fresh connection as if it had returned PGRES_POLLING_WRITING,
    // so the first wait is for a writable socket.
    watch(true);
}

void ChangeListener::poll()
{
    if (state_ == Connecting) {
        switch (PQconnectPoll(conn_)) {
        case PGRES_POLLING_FAILED: fail(); return;
        case PGRES_POLLING_READING: watch(false); return;
        case PGRES_POLLING_WRITING: watch(true); return;
        case PGRES_POLLING_OK: break;
        default: return;
        }
        PQsetnonblocking(conn_, 1);
        const QByteArray listen = QByteArray("LISTEN ") + kChangeChannel;
        if (!PQsendQuery(conn_, listen.constData())) {
            fail();
            return;
        }
        state_ = Subscribing;
        watch(PQflush(conn_) == 1);
        return;
    }
    if (!PQconsumeInput(conn_)) {
        fail();
        return;
    }
    while (!PQisBusy(conn_)) {
        PGresult *r = PQgetResult(conn_);
        if (!r)
            break;
        const auto st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_FATAL_ERROR) {
            fail();
            return;
        }
        if (state_ == Subscribing && st == PGRES_COMMAND_OK) {
            state_ = Listening;
            backoffMs_ = 200;
            emit listening();
            if (!conn_)
                return;
        }
    }
    while (PGnotify *n = PQnotifies(conn_)) {
        const QByteArray payload(n->extra);
        PQfreemem(n);
        emit notification(payload);
        if (!conn_)
            return;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
        fail();
        return;
    }
    watch(PQflush(conn_) == 1);
}

void ChangeListener::onReadable()
{
    if (conn_)
        poll();
}

void ChangeListener::onWritable()
{
    if (!conn_)
        return;
    // During the handshake a writable socket means the next PQconnectPoll step; afterwards it just
    // lets unsent bytes go out, and input is left to onReadable.
    if (state_ == Connecting) {
        poll();
        return;
    }
    // A negative result is an error, 1 means bytes are still waiting, and 0 turns the write
    // notifier off again.
    const int f = PQflush(conn_);
    if (f < 0)
        fail();
    else
        watch(f == 1);
}

} // namespace mws::rt
