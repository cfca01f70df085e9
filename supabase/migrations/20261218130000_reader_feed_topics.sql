-- Each reader's own private topic "user:<id>" carries the changes of the rows that reader may
-- see in messages, contacts, calls and call participants. The database sends each change to
-- the topics of the row's readers (realtime.send), so a change costs the number of its
-- readers, not the number of people online. Payload: the row-change form (schema, table,
-- type, commit_timestamp, record, old_record, errors), with "operation" as
-- realtime.broadcast_changes names it; the event is the operation.

create function private.feed_payload(p_op text, p_table text, p_new jsonb, p_old jsonb) returns jsonb
language sql volatile set search_path = ''
as $$
  select jsonb_build_object(
           'schema', 'public', 'table', p_table, 'type', p_op, 'operation', p_op,
           'commit_timestamp', to_char(clock_timestamp() at time zone 'utc', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
           'errors', null)
         || case when p_op <> 'DELETE' then jsonb_build_object('record', p_new) else '{}'::jsonb end
         || case when p_op <> 'INSERT' then jsonb_build_object('old_record', p_old) else '{}'::jsonb end
$$;

create function private.feed_send(p_readers uuid[], p_op text, p_payload jsonb) returns void
language plpgsql volatile set search_path = ''
as $$
declare
  v_reader uuid;
begin
  foreach v_reader in array coalesce(p_readers, '{}') loop
    perform realtime.send(p_payload, p_op, 'user:' || v_reader::text, true);
  end loop;
end
$$;

-- A message reaches the members who may read it: after their clear point, unless they
-- deleted it for themselves (as the message read rule says).
create function private.feed_messages() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  perform private.feed_send(
    array(select m.user_id from public.conversation_members m
           where m.conversation_id = new.conversation_id
             and (m.cleared_at is null or new.created_at > m.cleared_at)
             and (tg_op = 'INSERT' or not exists (select 1 from public.message_hidden h
                                                   where h.user_id = m.user_id and h.message_id = new.id))),
    tg_op,
    private.feed_payload(tg_op, tg_table_name, to_jsonb(new), case when tg_op = 'UPDATE' then to_jsonb(old) end));
  return null;
end
$$;

create function private.feed_contacts() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_readers uuid[];
begin
  if tg_op = 'INSERT' then
    v_readers := array[new.requester, new.addressee];
  elsif tg_op = 'DELETE' then
    v_readers := array[old.requester, old.addressee];
  else
    v_readers := array(select distinct u from unnest(array[new.requester, new.addressee, old.requester, old.addressee]) u);
  end if;
  perform private.feed_send(
    v_readers, tg_op,
    private.feed_payload(tg_op, tg_table_name,
                         case when tg_op <> 'DELETE' then to_jsonb(new) end,
                         case when tg_op <> 'INSERT' then to_jsonb(old) end));
  return null;
end
$$;

-- Calls and their participants reach the members of the call's conversation.
create function private.feed_calls() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_new jsonb := case when tg_op <> 'DELETE' then to_jsonb(new) end;
  v_old jsonb := case when tg_op <> 'INSERT' then to_jsonb(old) end;
  v_conv uuid;
begin
  if tg_table_name = 'calls' then
    v_conv := coalesce(v_new, v_old) ->> 'conversation_id';
  else
    select c.conversation_id into v_conv from public.calls c where c.id = (coalesce(v_new, v_old) ->> 'call_id')::uuid;
  end if;
  if v_conv is not null then
    perform private.feed_send(
      array(select m.user_id from public.conversation_members m where m.conversation_id = v_conv),
      tg_op, private.feed_payload(tg_op, tg_table_name, v_new, v_old));
  end if;
  return null;
end
$$;

create trigger messages_reader_feed after insert or update on public.messages
  for each row execute function private.feed_messages();
create trigger contacts_reader_feed after insert or update or delete on public.contacts
  for each row execute function private.feed_contacts();
create trigger calls_reader_feed after insert or update or delete on public.calls
  for each row execute function private.feed_calls();
create trigger call_participants_reader_feed after insert or update or delete on public.call_participants
  for each row execute function private.feed_calls();

revoke all on function private.feed_payload(text, text, jsonb, jsonb), private.feed_send(uuid[], text, jsonb),
  private.feed_messages(), private.feed_contacts(), private.feed_calls() from public, anon, authenticated;

-- Only the reader joins their own topic, and nobody sends on it but the database.
create policy reader_feed_receive on realtime.messages for select to authenticated
  using (realtime.messages.extension = 'broadcast'
         and (select realtime.topic()) = 'user:' || (select auth.uid())::text
         and (select private.read_gate()));
