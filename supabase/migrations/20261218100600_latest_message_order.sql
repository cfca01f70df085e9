-- The latest-message look-ups follow the page index order (newest first,
-- nulls last), so each is a single index step.

create or replace function public.my_chat_summaries()
returns table (conversation_id uuid, other_user_id uuid, last_body text, last_sender_id uuid, last_at timestamptz,
               unread_count integer, hidden boolean, last_deleted boolean, last_attachment_kind text)
language sql stable security definer set search_path = ''
as $$
  select c.id,
         case when c.user_low = cm.user_id then c.user_high else c.user_low end,
         lm.body, lm.sender_id, lm.created_at, cm.unread_count, cm.hidden,
         coalesce(lm.deleted_at is not null, false),
         lm.attachments -> 0 ->> 'kind'
    from public.conversation_members cm
    join public.conversations c on c.id = cm.conversation_id and c.kind = 'direct'
    left join lateral (
      select m.body, m.sender_id, m.created_at, m.deleted_at, m.attachments
        from public.messages m
       where m.conversation_id = c.id
         and (cm.cleared_at is null or m.created_at > cm.cleared_at)
         and not exists (select 1 from public.message_hidden h where h.user_id = cm.user_id and h.message_id = m.id)
       order by m.created_at desc nulls last
       limit 1) lm on true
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
         lm.body, lm.sender_id, lm.attachments -> 0 ->> 'kind', lm.created_at,
         (select p.display_name from public.profiles p where p.id = lm.sender_id),
         cm.hidden, coalesce(lm.deleted_at is not null, false), coalesce(lm.is_system, false)
    from public.conversation_members cm
    join public.conversations c on c.id = cm.conversation_id and c.kind = 'group'
    left join lateral (
      select m.body, m.sender_id, m.created_at, m.deleted_at, m.attachments, m.is_system
        from public.messages m
       where m.conversation_id = c.id
         and (cm.cleared_at is null or m.created_at > cm.cleared_at)
         and not exists (select 1 from public.message_hidden h where h.user_id = cm.user_id and h.message_id = m.id)
       order by m.created_at desc nulls last
       limit 1) lm on true
   where cm.user_id = private.require_user()
   order by coalesce(lm.created_at, c.created_at) desc
$$;

create or replace function public.report_user(
  p_user uuid, p_conversation uuid default null, p_reason text default null,
  p_details text default '', p_message_ids uuid[] default '{}'
) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_details text := btrim(coalesce(p_details, ''));
  v_ids uuid[] := coalesce(p_message_ids, '{}');
  v_report uuid;
begin
  if p_reason is null or p_reason not in ('spam', 'assedio', 'golpe', 'conteudo_sexual', 'menores',
                                          'identidade_falsa', 'violencia', 'outro') then
    raise exception 'invalid_reason';
  end if;
  if char_length(v_details) > 500 then
    raise exception 'details_too_long';
  end if;
  if p_user is null or p_user = v_uid or not exists (select 1 from public.profiles p where p.id = p_user) then
    raise exception 'no_such_user';
  end if;
  if (select count(*) from public.reports r where r.reporter = v_uid and r.created_at > private.clock() - interval '1 day') >= 20 then
    raise exception 'too_many_reports';
  end if;
  if p_conversation is not null and not private.is_member(p_conversation, v_uid) then
    raise exception 'not_member';
  end if;
  if cardinality(v_ids) > 0 and (p_conversation is null or exists (
       select 1 from unnest(v_ids) x
        where not exists (select 1 from public.messages m where m.id = x and m.conversation_id = p_conversation))) then
    raise exception 'report_message_mismatch';
  end if;

  insert into public.reports (reporter, reported, conversation_id, reason, details, created_at)
  values (v_uid, p_user, p_conversation, p_reason, v_details, private.clock())
  returning id into v_report;

  if p_conversation is not null then
    insert into public.report_evidence (report_id, message_id, sender_id, body, attachments, created_at,
                                        edited_at, deleted_at, flagged)
    select v_report, m.id, m.sender_id, m.body, m.attachments, m.created_at, m.edited_at, m.deleted_at,
           m.id = any (v_ids)
      from (select * from public.messages m0
             where m0.conversation_id = p_conversation
             order by m0.created_at desc nulls last limit 50) m
    union
    select v_report, m.id, m.sender_id, m.body, m.attachments, m.created_at, m.edited_at, m.deleted_at, true
      from public.messages m where m.id = any (v_ids) and m.conversation_id = p_conversation
    on conflict (report_id, message_id) do update set flagged = true;

    insert into public.report_evidence_objects (report_id, path)
    select distinct v_report, a ->> 'path'
      from public.report_evidence e, jsonb_array_elements(coalesce(e.attachments, '[]'::jsonb)) a
     where e.report_id = v_report and a ->> 'path' is not null
    on conflict do nothing;
  end if;
end
$$;
