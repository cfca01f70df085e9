-- Two sends of the same id at the same moment (a retry racing the first attempt, or the
-- outbox resending after a restart) both pass the existence check; the slower one then met
-- the primary key and failed although its message was stored. It now settles as the plain
-- repeat does: the sender's own message under that id is success, anything else a conflict.
create or replace function public.send_message(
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
  v_constraint text;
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

  begin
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
  exception when unique_violation then
    get stacked diagnostics v_constraint = constraint_name;
    if v_constraint <> 'messages_pkey' then
      raise;
    end if;
    select * into v_existing from public.messages m where m.id = p_id;
    if v_existing.sender_id is distinct from v_uid or v_existing.conversation_id is distinct from p_conversation
       or v_existing.is_system then
      raise exception 'message_id_conflict';
    end if;
  end;
end
$$;
