-- PL/pgSQL keeps the sidebar query's plan for the session; a plain SQL
-- function would plan it again on every call.
create or replace function public.my_chat_summaries()
returns table (conversation_id uuid, other_user_id uuid, last_body text, last_sender_id uuid, last_at timestamptz,
               unread_count integer, hidden boolean, last_deleted boolean, last_attachment_kind text)
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  return query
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
   where cm.user_id = v_uid
   order by lm.created_at desc nulls last;
end
$$;
