-- Conversations, messages, contacts, blocks, reports and groups.

-- Whether the caller may post in a conversation; raises the refusal.
create function private.check_can_post(p_conversation uuid, p_user uuid) returns public.conversations
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_conv public.conversations;
  v_other uuid;
begin
  select * into v_conv from public.conversations c where c.id = p_conversation;
  if v_conv.id is null or not private.is_member(p_conversation, p_user) then
    raise exception 'not_member';
  end if;
  if v_conv.kind = 'direct' then
    v_other := case when v_conv.user_low = p_user then v_conv.user_high else v_conv.user_low end;
    if private.is_blocked_pair(p_user, v_other) then
      raise exception 'blocked';
    end if;
    if not private.are_contacts(p_user, v_other) then
      raise exception 'not_contacts';
    end if;
  end if;
  return v_conv;
end
$$;

-- A message as one member sees it: current member, after the clear point,
-- not deleted for that member.
create function private.can_read_message(p_message uuid, p_user uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.messages m
      join public.conversation_members cm on cm.conversation_id = m.conversation_id and cm.user_id = p_user
     where m.id = p_message
       and (cm.cleared_at is null or m.created_at > cm.cleared_at)
       and not exists (select 1 from public.message_hidden h where h.user_id = p_user and h.message_id = m.id))
$$;

create function private.attachment_label(p_attachments jsonb) returns text
language sql immutable
as $$
  select case p_attachments -> 0 ->> 'kind'
           when 'image' then '📷 Foto'
           when 'video' then '🎬 Vídeo'
           when 'audio' then '🎵 Áudio'
           else '📄 ' || coalesce(p_attachments -> 0 ->> 'name', 'arquivo')
         end
  where jsonb_typeof(p_attachments) = 'array' and jsonb_array_length(p_attachments) > 0
$$;

-- Unread messages of one member, counted afresh.
create function private.recount_unread(p_conversation uuid, p_user uuid) returns void
language sql volatile security definer set search_path = ''
as $$
  update public.conversation_members cm
     set unread_count = (
       select count(*) from public.messages m
        where m.conversation_id = cm.conversation_id
          and m.sender_id <> cm.user_id
          and not m.is_system
          and (greatest(cm.last_read_at, cm.cleared_at) is null or m.created_at > greatest(cm.last_read_at, cm.cleared_at))
          and not exists (select 1 from public.message_hidden h where h.user_id = cm.user_id and h.message_id = m.id))
   where cm.conversation_id = p_conversation and cm.user_id = p_user
$$;

-- Messages ------------------------------------------------------------------------
-- A resend of the same id by the same sender into the same conversation is a
-- success without a second row (the first attempt may have been stored before
-- its reply was lost); the id used anywhere else is a conflict.
create function public.send_message(
  p_id uuid, p_conversation uuid, p_body text,
  p_reply_to uuid default null, p_forwarded boolean default false, p_attachment_ids uuid[] default '{}'
) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_existing public.messages;
  v_body text := coalesce(p_body, '');
  v_ids uuid[];
  v_atts jsonb := null;
  v_count integer;
  v_reply public.messages;
  v_snippet text;
begin
  if p_id is null or p_conversation is null then
    raise exception 'invalid_body';
  end if;
  select * into v_existing from public.messages m where m.id = p_id;
  if v_existing.id is not null then
    if v_existing.sender_id = v_uid and v_existing.conversation_id = p_conversation and not v_existing.is_system then
      return;
    end if;
    raise exception 'message_id_conflict';
  end if;

  perform private.check_can_post(p_conversation, v_uid);
  perform private.rate_limit(v_uid, 'send_message', 30, interval '10 seconds');

  select coalesce(array_agg(distinct x), '{}') into v_ids from unnest(coalesce(p_attachment_ids, '{}')) x where x is not null;
  if char_length(v_body) > 4000 or (btrim(v_body) = '' and cardinality(v_ids) = 0) then
    raise exception 'invalid_body';
  end if;

  if p_reply_to is not null then
    select * into v_reply from public.messages m where m.id = p_reply_to and m.conversation_id = p_conversation;
    if v_reply.id is null or v_reply.deleted_at is not null or not private.can_read_message(p_reply_to, v_uid) then
      raise exception 'reply_target_missing';
    end if;
    v_snippet := coalesce(nullif(left(v_reply.body, 140), ''), private.attachment_label(v_reply.attachments));
  end if;

  if cardinality(v_ids) > 0 then
    if cardinality(v_ids) > 10 then
      raise exception 'attachment_invalid';
    end if;
    select count(*) into v_count from public.attachments a
     where a.id = any (v_ids) and a.uploader = v_uid and a.conversation_id = p_conversation
       and a.status = 'ok' and a.message_id is null;
    if v_count <> cardinality(v_ids) then
      raise exception 'attachment_invalid';
    end if;
    -- in the order the client gave
    select jsonb_agg(jsonb_build_object('id', a.id::text, 'name', a.name, 'size', a.stored_size,
                                        'kind', a.kind, 'path', a.path, 'mime', a.mime) order by o.ord)
      into v_atts
      from unnest(p_attachment_ids) with ordinality o(id, ord)
      join public.attachments a on a.id = o.id
     where o.ord = (select min(o2.ord) from unnest(p_attachment_ids) with ordinality o2(id, ord) where o2.id = o.id);
    update public.attachments a set status = 'used', message_id = p_id where a.id = any (v_ids);
  end if;

  perform private.insert_message(p_id, p_conversation, v_uid, v_body, false, null,
                                 v_reply.id, v_reply.sender_id, v_snippet, coalesce(p_forwarded, false), v_atts);
end
$$;

create function public.edit_message(p_message uuid, p_body text) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_msg public.messages;
  v_body text := coalesce(p_body, '');
begin
  select * into v_msg from public.messages m where m.id = p_message for update;
  if v_msg.id is null or v_msg.sender_id <> v_uid or v_msg.is_system then
    raise exception 'not_sender';
  end if;
  if not private.is_member(v_msg.conversation_id, v_uid) then
    raise exception 'not_member';
  end if;
  if v_msg.deleted_at is not null then
    raise exception 'message_deleted';
  end if;
  if private.clock() > v_msg.created_at + interval '15 minutes' then
    raise exception 'edit_window_closed';
  end if;
  if char_length(v_body) > 4000
     or (btrim(v_body) = '' and coalesce(jsonb_array_length(v_msg.attachments), 0) = 0) then
    raise exception 'invalid_body';
  end if;
  update public.messages m set body = v_body, edited_at = private.clock() where m.id = p_message;
end
$$;

create function public.delete_message_for_all(p_message uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_msg public.messages;
begin
  select * into v_msg from public.messages m where m.id = p_message for update;
  if v_msg.id is null or v_msg.sender_id <> v_uid or v_msg.is_system then
    raise exception 'not_sender';
  end if;
  if not private.is_member(v_msg.conversation_id, v_uid) then
    raise exception 'not_member';
  end if;
  if v_msg.deleted_at is not null then
    raise exception 'message_deleted';
  end if;
  if private.clock() > v_msg.created_at + interval '48 hours' then
    raise exception 'delete_window_closed';
  end if;
  update public.messages m set deleted_at = private.clock(), body = '', attachments = '[]'::jsonb
   where m.id = p_message;
  -- frees the sender's quota; the objects themselves are removed by the client
  update public.attachments a set status = 'deleted' where a.message_id = p_message;
  update public.messages m set reply_snippet = null
   where m.reply_to_id = p_message and m.conversation_id = v_msg.conversation_id and m.reply_snippet is not null;
end
$$;

create function public.delete_message_for_me(p_message uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv uuid;
begin
  select m.conversation_id into v_conv from public.messages m where m.id = p_message;
  if v_conv is null or not private.can_read_message(p_message, v_uid) then
    raise exception 'not_member';
  end if;
  insert into public.message_hidden (user_id, message_id, created_at)
  values (v_uid, p_message, private.clock()) on conflict do nothing;
  perform private.recount_unread(v_conv, v_uid);
end
$$;

create function public.mark_read(p_conversation uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  update public.conversation_members cm
     set last_read_at = greatest(private.clock(), (select c.last_message_at from public.conversations c where c.id = p_conversation)),
         unread_count = 0
   where cm.conversation_id = p_conversation and cm.user_id = v_uid;
  if not found then
    raise exception 'not_member';
  end if;
end
$$;

create function private.clear_for(p_conversation uuid, p_user uuid, p_hide boolean) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_point timestamptz;
begin
  select greatest(private.clock(), c.last_message_at) into v_point from public.conversations c where c.id = p_conversation;
  update public.conversation_members cm
     set cleared_at = v_point, last_read_at = v_point, unread_count = 0,
         hidden = cm.hidden or p_hide
   where cm.conversation_id = p_conversation and cm.user_id = p_user;
  if not found then
    raise exception 'not_member';
  end if;
end
$$;

create function public.clear_conversation(p_conversation uuid) returns void
language sql volatile security definer set search_path = ''
as $$
  select private.clear_for(p_conversation, private.require_user(), false)
$$;

create function public.hide_conversation(p_conversation uuid) returns void
language sql volatile security definer set search_path = ''
as $$
  select private.clear_for(p_conversation, private.require_user(), true)
$$;

create function public.open_direct(p_user uuid) returns uuid
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  if p_user is null or p_user = v_uid then
    raise exception 'not_contacts';
  end if;
  if private.is_blocked_pair(v_uid, p_user) then
    raise exception 'blocked';
  end if;
  if not private.are_contacts(v_uid, p_user) then
    raise exception 'not_contacts';
  end if;
  return private.ensure_direct(v_uid, p_user);
end
$$;

-- Sidebar lists -------------------------------------------------------------------
create function public.my_chat_summaries()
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
       order by m.created_at desc
       limit 1) lm on true
   where cm.user_id = private.require_user()
   order by lm.created_at desc nulls last
$$;

create function public.my_groups()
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
       order by m.created_at desc
       limit 1) lm on true
   where cm.user_id = private.require_user()
   order by coalesce(lm.created_at, c.created_at) desc
$$;

-- Others see "Invisível" as no status at all.
create function private.public_status(p_status text) returns text
language sql immutable
as $$ select case when p_status = 'Invisível' then null else p_status end $$;

create function public.my_contacts()
returns table (contact_id uuid, state text, user_id uuid, username text, display_name text, avatar_url text,
               personal_message text, verified_kind text, user_status text)
language sql stable security definer set search_path = ''
as $$
  with me as (select private.require_user() as uid)
  select k.id,
         case when k.status = 'accepted' then 'accepted'
              when k.addressee = me.uid then 'pending_received'
              else 'pending_sent' end,
         p.id, p.username, p.display_name, p.avatar_url, p.personal_message, p.verified_kind,
         private.public_status(p.status)
    from me
    join public.contacts k on k.requester = me.uid or k.addressee = me.uid
    join public.profiles p on p.id = case when k.requester = me.uid then k.addressee else k.requester end
   order by k.status, lower(p.display_name)
$$;

create function public.find_profile(p_username text)
returns table (user_id uuid, username text, display_name text, relation text, avatar_url text, verified_kind text)
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  perform private.rate_limit(v_uid, 'find_profile', 60, interval '1 minute');
  return query
  select p.id, p.username, p.display_name,
         case when p.id = v_uid then 'self'
              when exists (select 1 from public.blocks b where b.blocker = v_uid and b.blocked = p.id) then 'blocked'
              when k.status = 'accepted' then 'contact'
              when k.status = 'pending' and k.requester = v_uid then 'pending_sent'
              when k.status = 'pending' then 'pending_received'
              else 'none' end,
         p.avatar_url, p.verified_kind
    from public.profiles p
    left join public.contacts k on least(k.requester, k.addressee) = least(p.id, v_uid)
                               and greatest(k.requester, k.addressee) = greatest(p.id, v_uid)
   where lower(p.username) = lower(btrim(coalesce(p_username, '')))
     and p.deleted_at is null
     and not private.is_suspended(p.id)
     -- a person who blocked the caller is not revealed
     and not exists (select 1 from public.blocks b where b.blocker = p.id and b.blocked = v_uid)
   limit 1;
end
$$;

-- Contacts and blocks -------------------------------------------------------------
create function public.send_contact_request(p_username text) returns text
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_target uuid;
  v_row public.contacts;
begin
  perform private.rate_limit(v_uid, 'send_contact_request', 30, interval '1 hour');
  select p.id into v_target from public.profiles p
   where lower(p.username) = lower(btrim(ltrim(coalesce(p_username, ''), '@')))
     and p.deleted_at is null and not private.is_suspended(p.id);
  if v_target is null then
    return 'not_found';
  end if;
  if v_target = v_uid then
    return 'self';
  end if;
  if exists (select 1 from public.blocks b where b.blocker = v_uid and b.blocked = v_target) then
    return 'you_blocked';
  end if;
  if exists (select 1 from public.blocks b where b.blocker = v_target and b.blocked = v_uid) then
    return 'not_found';
  end if;
  select * into v_row from public.contacts k
   where least(k.requester, k.addressee) = least(v_uid, v_target)
     and greatest(k.requester, k.addressee) = greatest(v_uid, v_target)
   for update;
  if v_row.id is not null then
    if v_row.status = 'accepted' then
      return 'already_contact';
    elsif v_row.requester = v_uid then
      return 'already_sent';
    end if;
    update public.contacts k set status = 'accepted' where k.id = v_row.id;
    return 'accepted';
  end if;
  insert into public.contacts (requester, addressee, status, created_at)
  values (v_uid, v_target, 'pending', private.clock())
  on conflict do nothing;
  if not found then
    return 'already_sent';
  end if;
  return 'sent';
end
$$;

create function public.my_blocks()
returns table (user_id uuid, username text, display_name text, avatar_url text, verified_kind text, blocked_at timestamptz)
language sql stable security definer set search_path = ''
as $$
  select p.id, p.username, p.display_name, p.avatar_url, p.verified_kind, b.created_at
    from public.blocks b join public.profiles p on p.id = b.blocked
   where b.blocker = private.require_user()
   order by b.created_at desc
$$;

create function public.block_user(p_user uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  if p_user is null or p_user = v_uid then
    raise exception 'cannot_block_self';
  end if;
  if not exists (select 1 from public.profiles p where p.id = p_user) then
    raise exception 'no_such_user';
  end if;
  insert into public.blocks (blocker, blocked, created_at) values (v_uid, p_user, private.clock())
  on conflict do nothing;
  delete from public.contacts k
   where least(k.requester, k.addressee) = least(v_uid, p_user)
     and greatest(k.requester, k.addressee) = greatest(v_uid, p_user);
end
$$;

create function public.unblock_user(p_user uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  delete from public.blocks b where b.blocker = v_uid and b.blocked = p_user;
end
$$;

-- Reports keep a copy of the conversation's latest messages (and of the ones
-- pointed at), which later deletions do not touch.
create function public.report_user(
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
             order by m0.created_at desc limit 50) m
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

-- Groups ------------------------------------------------------------------------
create function private.group_for_admin(p_conversation uuid, p_user uuid) returns public.conversations
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_conv public.conversations;
  v_role text;
begin
  select * into v_conv from public.conversations c where c.id = p_conversation and c.kind = 'group' for update;
  select m.role into v_role from public.conversation_members m
   where m.conversation_id = p_conversation and m.user_id = p_user;
  if v_conv.id is null or v_role is null then
    raise exception 'not_member';
  end if;
  if v_role <> 'admin' then
    raise exception 'not_admin';
  end if;
  return v_conv;
end
$$;

-- People a user may put in a group: accepted, unblocked contacts.
create function private.valid_new_members(p_user uuid, p_members uuid[]) returns uuid[]
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_ids uuid[];
begin
  select coalesce(array_agg(distinct x), '{}') into v_ids
    from unnest(coalesce(p_members, '{}')) x where x is not null and x <> p_user;
  if exists (select 1 from unnest(v_ids) x
              where not private.are_contacts(p_user, x) or private.is_blocked_pair(p_user, x)
                 or private.is_suspended(x)) then
    raise exception 'invalid_members';
  end if;
  return v_ids;
end
$$;

create function public.create_group(p_name text, p_members uuid[]) returns uuid
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_name text := btrim(coalesce(p_name, ''));
  v_ids uuid[];
  v_id uuid;
  v_now timestamptz := private.clock();
  v_member uuid;
begin
  if char_length(v_name) < 1 or char_length(v_name) > 60 then
    raise exception 'invalid_name';
  end if;
  select coalesce(array_agg(distinct x), '{}') into v_ids
    from unnest(coalesce(p_members, '{}')) x where x is not null and x <> v_uid;
  if cardinality(v_ids) < 1 or cardinality(v_ids) > 49 then
    raise exception 'invalid_members';
  end if;
  v_ids := private.valid_new_members(v_uid, v_ids);
  perform private.rate_limit(v_uid, 'create_group', 10, interval '1 hour');

  insert into public.conversations (kind, name, created_by, created_at)
  values ('group', v_name, v_uid, v_now) returning id into v_id;
  insert into public.conversation_members (conversation_id, user_id, role, is_creator, joined_at)
  values (v_id, v_uid, 'admin', true, v_now);
  insert into public.conversation_members (conversation_id, user_id, role, joined_at)
  select v_id, x, 'member', v_now from unnest(v_ids) x;

  perform private.system_message(v_id, v_uid, 'group_created',
                                 private.display_name(v_uid) || ' criou o grupo "' || v_name || '"');
  foreach v_member in array v_ids loop
    perform private.system_message(v_id, v_uid, 'member_added',
                                   private.display_name(v_uid) || ' adicionou ' || private.display_name(v_member));
  end loop;
  return v_id;
end
$$;

create function public.add_group_members(p_conversation uuid, p_members uuid[]) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv public.conversations := private.group_for_admin(p_conversation, v_uid);
  v_ids uuid[];
  v_count integer;
  v_member uuid;
begin
  select coalesce(array_agg(distinct x), '{}') into v_ids
    from unnest(coalesce(p_members, '{}')) x
   where x is not null and x <> v_uid
     and not exists (select 1 from public.conversation_members m where m.conversation_id = p_conversation and m.user_id = x);
  if cardinality(v_ids) = 0 and cardinality(coalesce(p_members, '{}')) = 0 then
    raise exception 'invalid_members';
  end if;
  if cardinality(v_ids) = 0 then
    return; -- everyone named is already in the group
  end if;
  v_ids := private.valid_new_members(v_uid, v_ids);
  select count(*) into v_count from public.conversation_members m where m.conversation_id = p_conversation;
  if v_count + cardinality(v_ids) > 50 then
    raise exception 'group_full';
  end if;
  perform private.rate_limit(v_uid, 'add_group_members', 30, interval '1 hour');
  -- new members start at the present: the earlier history is not theirs
  insert into public.conversation_members (conversation_id, user_id, role, joined_at, cleared_at)
  select p_conversation, x, 'member', private.clock(), v_conv.last_message_at from unnest(v_ids) x;
  foreach v_member in array v_ids loop
    perform private.system_message(p_conversation, v_uid, 'member_added',
                                   private.display_name(v_uid) || ' adicionou ' || private.display_name(v_member));
  end loop;
end
$$;

create function public.update_group(p_conversation uuid, p_name text, p_description text) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv public.conversations := private.group_for_admin(p_conversation, v_uid);
  v_name text := btrim(coalesce(p_name, ''));
  v_desc text := nullif(btrim(coalesce(p_description, '')), '');
begin
  if char_length(v_name) < 1 or char_length(v_name) > 60 then
    raise exception 'invalid_name';
  end if;
  if char_length(coalesce(v_desc, '')) > 200 then
    raise exception 'group_description_too_long';
  end if;
  update public.conversations c set name = v_name, description = v_desc where c.id = p_conversation;
  if v_name is distinct from v_conv.name then
    perform private.system_message(p_conversation, v_uid, 'group_renamed',
                                   private.display_name(v_uid) || ' mudou o nome do grupo para "' || v_name || '"');
  end if;
end
$$;

create function public.set_group_role(p_conversation uuid, p_user uuid, p_role text) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv public.conversations := private.group_for_admin(p_conversation, v_uid);
  v_target public.conversation_members;
begin
  if p_role is null or p_role not in ('admin', 'member') then
    raise exception 'invalid_role';
  end if;
  select * into v_target from public.conversation_members m
   where m.conversation_id = p_conversation and m.user_id = p_user for update;
  if v_target.user_id is null then
    raise exception 'not_member';
  end if;
  if v_target.role = p_role then
    return;
  end if;
  if p_role = 'member' then
    if v_target.is_creator then
      raise exception 'cannot_demote_creator';
    end if;
    if not exists (select 1 from public.conversation_members m
                    where m.conversation_id = p_conversation and m.role = 'admin' and m.user_id <> p_user) then
      raise exception 'last_admin';
    end if;
  end if;
  update public.conversation_members m set role = p_role
   where m.conversation_id = p_conversation and m.user_id = p_user;
  perform private.system_message(p_conversation, v_uid, 'role_changed',
    private.display_name(v_uid) || case when p_role = 'admin' then ' tornou ' || private.display_name(p_user) || ' administrador(a)'
                                        else ' removeu ' || private.display_name(p_user) || ' da administração' end);
end
$$;

create function public.remove_group_member(p_conversation uuid, p_user uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv public.conversations := private.group_for_admin(p_conversation, v_uid);
  v_target public.conversation_members;
begin
  if p_user = v_uid then
    raise exception 'use_leave';
  end if;
  select * into v_target from public.conversation_members m
   where m.conversation_id = p_conversation and m.user_id = p_user;
  if v_target.user_id is null then
    raise exception 'not_member';
  end if;
  if v_target.is_creator then
    raise exception 'cannot_remove_creator';
  end if;
  delete from public.conversation_members m where m.conversation_id = p_conversation and m.user_id = p_user;
  update public.call_participants cp set left_at = coalesce(cp.left_at, private.clock())
   where cp.user_id = p_user and cp.call_id in (select c.id from public.calls c where c.conversation_id = p_conversation);
  perform private.system_message(p_conversation, v_uid, 'member_removed',
                                 private.display_name(v_uid) || ' removeu ' || private.display_name(p_user));
end
$$;

-- Leaving: the only administrator must promote someone first; the last
-- member to leave takes the group with them.
create function private.leave_group_as(p_conversation uuid, p_user uuid, p_succession boolean) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_me public.conversation_members;
  v_others integer;
  v_heir uuid;
begin
  perform 1 from public.conversations c where c.id = p_conversation and c.kind = 'group' for update;
  select * into v_me from public.conversation_members m
   where m.conversation_id = p_conversation and m.user_id = p_user;
  if v_me.user_id is null then
    raise exception 'not_member';
  end if;
  select count(*) into v_others from public.conversation_members m
   where m.conversation_id = p_conversation and m.user_id <> p_user;
  if v_others = 0 then
    delete from public.conversations c where c.id = p_conversation;
    return;
  end if;
  if v_me.role = 'admin' and not exists (select 1 from public.conversation_members m
      where m.conversation_id = p_conversation and m.role = 'admin' and m.user_id <> p_user) then
    if not p_succession then
      raise exception 'last_admin';
    end if;
    select m.user_id into v_heir from public.conversation_members m
     where m.conversation_id = p_conversation and m.user_id <> p_user
     order by m.joined_at, m.user_id limit 1;
    update public.conversation_members m set role = 'admin'
     where m.conversation_id = p_conversation and m.user_id = v_heir;
  end if;
  update public.call_participants cp set left_at = coalesce(cp.left_at, private.clock())
   where cp.user_id = p_user and cp.call_id in (select c.id from public.calls c where c.conversation_id = p_conversation);
  if p_succession then
    -- the account is going away: its notices go with it
    delete from public.conversation_members m where m.conversation_id = p_conversation and m.user_id = p_user;
  else
    perform private.system_message(p_conversation, p_user, 'member_left', private.display_name(p_user) || ' saiu do grupo');
    delete from public.conversation_members m where m.conversation_id = p_conversation and m.user_id = p_user;
  end if;
end
$$;

create function public.leave_group(p_conversation uuid) returns void
language sql volatile security definer set search_path = ''
as $$
  select private.leave_group_as(p_conversation, private.require_user(), false)
$$;

create function public.group_members(p_conversation uuid)
returns table (user_id uuid, username text, display_name text, role text, is_creator boolean,
               avatar_url text, verified_kind text, joined_at timestamptz)
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  if not exists (select 1 from public.conversations c where c.id = p_conversation and c.kind = 'group')
     or not private.is_member(p_conversation, v_uid) then
    raise exception 'not_member';
  end if;
  return query
  select p.id, p.username, p.display_name, m.role, m.is_creator, p.avatar_url, p.verified_kind, m.joined_at
    from public.conversation_members m join public.profiles p on p.id = m.user_id
   where m.conversation_id = p_conversation
   order by m.is_creator desc, (m.role = 'admin') desc, lower(p.display_name), p.id;
end
$$;

create function public.set_group_avatar(p_conversation uuid, p_url text default null) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv public.conversations := private.group_for_admin(p_conversation, v_uid);
  v_url text := nullif(btrim(coalesce(p_url, '')), '');
begin
  if not private.valid_picture_url(v_url, 'group-avatars', p_conversation) then
    raise exception 'invalid_url';
  end if;
  update public.conversations c set avatar_url = v_url where c.id = p_conversation;
  perform private.system_message(p_conversation, v_uid, 'group_picture',
    private.display_name(v_uid) || case when v_url is null then ' removeu a foto do grupo' else ' mudou a foto do grupo' end);
end
$$;
