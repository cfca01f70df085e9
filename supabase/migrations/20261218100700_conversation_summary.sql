-- The sidebar reads each conversation's newest message from the conversation
-- row itself instead of looking it up per conversation. A member who deleted
-- messages for themselves still gets the per-member look-up.

alter table public.conversations
  add column last_message_id uuid,
  add column last_body text,
  add column last_sender_id uuid,
  add column last_deleted boolean,
  add column last_attachment_kind text,
  add column last_is_system boolean;
alter table public.conversation_members
  add column hidden_messages boolean not null default false;

create function private.refresh_conversation_summary(p_conversations uuid[]) returns void
language sql volatile security definer set search_path = ''
as $$
  update public.conversations c
     set (last_message_id, last_body, last_sender_id, last_deleted, last_attachment_kind, last_is_system, last_message_at)
       = (select m.id, m.body, m.sender_id, m.deleted_at is not null, m.attachments -> 0 ->> 'kind', m.is_system,
                 coalesce(m.created_at, c.last_message_at)
            from (select 1) one
            left join lateral (select * from public.messages x where x.conversation_id = c.id
                                order by x.created_at desc nulls last limit 1) m on true)
   where c.id = any (p_conversations)
$$;

select private.refresh_conversation_summary(array_agg(c.id)) from public.conversations c;
update public.conversation_members m set hidden_messages = true
 where exists (select 1 from public.message_hidden h join public.messages x on x.id = h.message_id
                where h.user_id = m.user_id and x.conversation_id = m.conversation_id);

-- Stores a message and does the per-member bookkeeping: a new message brings
-- a hidden conversation back and counts as unread for everyone else.
create or replace function private.insert_message(
  p_id uuid, p_conversation uuid, p_sender uuid, p_body text,
  p_is_system boolean default false, p_system_event text default null,
  p_reply_to uuid default null, p_reply_sender uuid default null, p_reply_snippet text default null,
  p_forwarded boolean default false, p_attachments jsonb default null
) returns timestamptz
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_at timestamptz;
begin
  update public.conversations c
     set last_message_at = greatest(date_trunc('milliseconds', private.clock()),
                                    c.last_message_at + interval '1 millisecond'),
         last_message_id = p_id, last_body = coalesce(p_body, ''), last_sender_id = p_sender,
         last_deleted = false, last_attachment_kind = p_attachments -> 0 ->> 'kind', last_is_system = p_is_system
   where c.id = p_conversation
  returning c.last_message_at into v_at;
  insert into public.messages (id, conversation_id, sender_id, body, created_at, reply_to_id, reply_sender_id,
                               reply_snippet, forwarded, attachments, is_system, system_event)
  values (p_id, p_conversation, p_sender, coalesce(p_body, ''), v_at, p_reply_to, p_reply_sender,
          p_reply_snippet, coalesce(p_forwarded, false), p_attachments, p_is_system, p_system_event);
  update public.conversation_members m
     set hidden = false,
         unread_count = m.unread_count + case when p_is_system or m.user_id = p_sender then 0 else 1 end
   where m.conversation_id = p_conversation
     and (m.hidden or (not p_is_system and m.user_id <> p_sender));
  return v_at;
end
$$;

-- Edits and deletions of the newest message reach the summary.
create function private.messages_after_update() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  update public.conversations c
     set last_body = new.body, last_deleted = new.deleted_at is not null,
         last_attachment_kind = new.attachments -> 0 ->> 'kind'
   where c.id = new.conversation_id and c.last_message_id = new.id;
  return null;
end
$$;
create trigger messages_after_update after update of body, deleted_at, attachments on public.messages
  for each row execute function private.messages_after_update();

create function private.messages_after_delete() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  perform private.refresh_conversation_summary(array_agg(distinct c.id))
     from public.conversations c join gone g on g.id = c.last_message_id;
  return null;
end
$$;
create trigger messages_after_delete after delete on public.messages
  referencing old table as gone for each statement execute function private.messages_after_delete();

create function private.message_hidden_after_insert() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  update public.conversation_members m set hidden_messages = true
    from public.messages x
   where x.id = new.message_id and m.conversation_id = x.conversation_id and m.user_id = new.user_id
     and not m.hidden_messages;
  return null;
end
$$;
create trigger message_hidden_after_insert after insert on public.message_hidden
  for each row execute function private.message_hidden_after_insert();

create or replace function public.my_chat_summaries()
returns table (conversation_id uuid, other_user_id uuid, last_body text, last_sender_id uuid, last_at timestamptz,
               unread_count integer, hidden boolean, last_deleted boolean, last_attachment_kind text)
language sql stable security definer set search_path = ''
as $$
  select c.id,
         case when c.user_low = cm.user_id then c.user_high else c.user_low end,
         lm.body, lm.sender_id, lm.created_at, cm.unread_count, cm.hidden,
         coalesce(lm.deleted, false), lm.kind
    from public.conversation_members cm
    join public.conversations c on c.id = cm.conversation_id and c.kind = 'direct'
    left join lateral (
      select c.last_body as body, c.last_sender_id as sender_id, c.last_message_at as created_at,
             c.last_deleted as deleted, c.last_attachment_kind as kind
       where not cm.hidden_messages and c.last_message_id is not null
         and (cm.cleared_at is null or c.last_message_at > cm.cleared_at)
      union all
      select m.body, m.sender_id, m.created_at, m.deleted_at is not null, m.attachments -> 0 ->> 'kind'
        from (select x.body, x.sender_id, x.created_at, x.deleted_at, x.attachments
                from public.messages x
               where cm.hidden_messages and x.conversation_id = c.id
                 and (cm.cleared_at is null or x.created_at > cm.cleared_at)
                 and not exists (select 1 from public.message_hidden h where h.user_id = cm.user_id and h.message_id = x.id)
               order by x.created_at desc nulls last
               limit 1) m
    ) lm on true
   where cm.user_id = private.require_user()
   order by lm.created_at desc nulls last
$$;

create or replace function public.my_groups()
returns table (conversation_id uuid, name text, my_role text, member_count integer, unread_count integer,
               description text, avatar_url text, created_by uuid, last_body text, last_sender_id uuid,
               last_attachment_kind text, last_at timestamptz, last_sender_name text, hidden boolean,
               last_deleted boolean, last_is_system boolean)
language sql stable security definer set search_path = ''
as $$
  select c.id, c.name, cm.role,
         (select count(*)::integer from public.conversation_members x where x.conversation_id = c.id),
         cm.unread_count, c.description, c.avatar_url, c.created_by,
         lm.body, lm.sender_id, lm.kind, lm.created_at,
         (select p.display_name from public.profiles p where p.id = lm.sender_id),
         cm.hidden, coalesce(lm.deleted, false), coalesce(lm.is_system, false)
    from public.conversation_members cm
    join public.conversations c on c.id = cm.conversation_id and c.kind = 'group'
    left join lateral (
      select c.last_body as body, c.last_sender_id as sender_id, c.last_message_at as created_at,
             c.last_deleted as deleted, c.last_attachment_kind as kind, c.last_is_system as is_system
       where not cm.hidden_messages and c.last_message_id is not null
         and (cm.cleared_at is null or c.last_message_at > cm.cleared_at)
      union all
      select m.body, m.sender_id, m.created_at, m.deleted_at is not null, m.attachments -> 0 ->> 'kind', m.is_system
        from (select x.body, x.sender_id, x.created_at, x.deleted_at, x.attachments, x.is_system
                from public.messages x
               where cm.hidden_messages and x.conversation_id = c.id
                 and (cm.cleared_at is null or x.created_at > cm.cleared_at)
                 and not exists (select 1 from public.message_hidden h where h.user_id = cm.user_id and h.message_id = x.id)
               order by x.created_at desc nulls last
               limit 1) m
    ) lm on true
   where cm.user_id = private.require_user()
   order by coalesce(lm.created_at, c.created_at) desc
$$;
