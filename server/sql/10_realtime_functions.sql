-- realtime.send and realtime.broadcast_changes as a hosted project has them: a broadcast is a
-- row of realtime.messages, and the realtime service delivers it to the topic's members.
-- Re-runnable.

create or replace function realtime.send(payload jsonb, event text, topic text, private boolean default true)
returns void
language plpgsql
as $$
begin
  begin
    perform set_config('realtime.topic', topic, true);
    insert into realtime.messages (payload, event, topic, private, extension)
    values (payload, event, topic, private, 'broadcast');
  exception
    when others then
      raise warning 'ErrorSendingBroadcastMessage: %', sqlerrm;
  end;
end;
$$;

create or replace function realtime.broadcast_changes(topic_name text, event_name text, operation text,
                                                      table_name text, table_schema text, new record,
                                                      old record, level text default 'ROW')
returns void
language plpgsql
as $$
declare
  row_data jsonb := '{}'::jsonb;
begin
  if level = 'STATEMENT' then
    raise exception 'function can only be triggered for each row, not for each statement';
  end if;
  if operation = 'INSERT' or operation = 'UPDATE' or operation = 'DELETE' then
    row_data := jsonb_build_object('old_record', old, 'record', new, 'operation', operation,
                                   'table', table_name, 'schema', table_schema);
    perform realtime.send(row_data, event_name, topic_name);
  else
    raise exception 'Unexpected operation type: %', operation;
  end if;
exception
  when others then
    raise exception 'Failed to process the row: %', sqlerrm;
end;
$$;

grant execute on function realtime.send(jsonb, text, text, boolean) to postgres, authenticated, service_role;
grant execute on function realtime.broadcast_changes(text, text, text, text, text, record, record, text)
  to postgres, authenticated, service_role;

-- The realtime service's check of a private topic, in one call: probe rows for both
-- extensions are inserted and selected under the caller's role and claims with
-- realtime.topic set (a visible row grants read), then inserted again under the INSERT
-- policies (an accepted row grants write). Everything is undone before it returns.
-- Returns four letters t/f: read broadcast, read presence, write broadcast, write presence.
create or replace function realtime.mw_authorize(p_topic text, p_role text, p_claims text, p_sub text)
returns text
language plpgsql
set search_path = pg_catalog
as $$
declare
  v_ids uuid[];
  v_rb boolean := false;
  v_rp boolean := false;
  v_wb boolean := false;
  v_wp boolean := false;
begin
  if p_role not in ('anon', 'authenticated', 'service_role') then
    raise exception 'unknown role';
  end if;
  begin
    with probes as (
      insert into realtime.messages (topic, extension, private)
      select p_topic, e, true from unnest(array['broadcast', 'presence']) e
      returning id)
    select array_agg(id) into v_ids from probes;
    perform set_config('role', p_role, true), set_config('realtime.topic', p_topic, true),
            set_config('request.jwt.claims', p_claims, true), set_config('request.jwt.claim.sub', coalesce(p_sub, ''), true),
            set_config('request.jwt.claim.role', p_role, true), set_config('request.headers', '{}', true),
            set_config('search_path', 'public, extensions', true);
    select coalesce(bool_or(m.extension = 'broadcast'), false), coalesce(bool_or(m.extension = 'presence'), false)
      into v_rb, v_rp
      from realtime.messages m where m.id = any(v_ids);
    begin
      insert into realtime.messages (topic, extension, private) values (p_topic, 'broadcast', true);
      v_wb := true;
    exception when others then
      v_wb := false;
    end;
    begin
      insert into realtime.messages (topic, extension, private) values (p_topic, 'presence', true);
      v_wp := true;
    exception when others then
      v_wp := false;
    end;
    raise sqlstate 'MWA01';
  exception when sqlstate 'MWA01' then
    null;
  end;
  return (case when v_rb then 't' else 'f' end) || (case when v_rp then 't' else 'f' end)
      || (case when v_wb then 't' else 'f' end) || (case when v_wp then 't' else 'f' end);
end;
$$;

revoke all on function realtime.mw_authorize(text, text, text, text) from public;

-- Asks the realtime service to check the private channels on these topics again (after a
-- change of the rights their policies read, such as a block); those no longer allowed end.
create or replace function realtime.mw_recheck_topics(p_topics text[])
returns void
language sql
set search_path = pg_catalog
as $$
  select pg_notify('mw_realtime_changes', jsonb_build_object('rc', to_jsonb(p_topics))::text)
$$;

revoke all on function realtime.mw_recheck_topics(text[]) from public;
