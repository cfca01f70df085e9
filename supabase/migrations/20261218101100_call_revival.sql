-- A participant dropped for missing heartbeats (a laptop that slept, a network
-- gap) comes back with its next heartbeat while the call runs and has room;
-- one who left on purpose does not.
alter table public.call_participants add column dropped boolean not null default false;

create or replace function private.reap_group_call(p_conversation uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_now timestamptz := private.clock();
  v_call public.calls;
  v_end timestamptz;
begin
  select * into v_call from public.calls c
   where c.conversation_id = p_conversation and c.kind = 'group' and c.ended_at is null for update;
  if v_call.id is null then
    return;
  end if;
  update public.call_participants cp set left_at = cp.last_seen, dropped = true
   where cp.call_id = v_call.id and cp.left_at is null and cp.last_seen < v_now - private.call_stale_after();
  if not exists (select 1 from public.call_participants cp where cp.call_id = v_call.id and cp.left_at is null) then
    select coalesce(max(cp.left_at), v_now) into v_end from public.call_participants cp where cp.call_id = v_call.id;
    update public.calls c set ended_at = greatest(v_end, c.started_at),
                              duration_seconds = floor(extract(epoch from (greatest(v_end, c.started_at) - c.started_at)))::integer
     where c.id = v_call.id;
  end if;
end
$$;

create or replace function public.call_heartbeat(p_call uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv uuid;
  v_me public.call_participants;
begin
  select c.conversation_id into v_conv from public.calls c
   where c.id = p_call and c.kind = 'group' and c.ended_at is null;
  if v_conv is null or not private.is_member(v_conv, v_uid) then
    raise exception 'not_member';
  end if;
  perform 1 from public.conversations c where c.id = v_conv for update;
  select * into v_me from public.call_participants cp where cp.call_id = p_call and cp.user_id = v_uid;
  if v_me.user_id is null or (v_me.left_at is not null and not v_me.dropped) then
    raise exception 'not_member';
  end if;
  -- a live participant counts as alive before the others are judged
  if v_me.left_at is null then
    update public.call_participants cp set last_seen = private.clock()
     where cp.call_id = p_call and cp.user_id = v_uid;
  end if;
  perform private.reap_group_call(v_conv);
  if exists (select 1 from public.calls c where c.id = p_call and c.ended_at is not null) then
    raise exception 'not_member';
  end if;
  if v_me.left_at is null then
    return;
  end if;
  if (select count(*) from public.call_participants cp where cp.call_id = p_call and cp.left_at is null) >= 6 then
    raise exception 'call_full';
  end if;
  update public.call_participants cp set last_seen = private.clock(), left_at = null, dropped = false
   where cp.call_id = p_call and cp.user_id = v_uid;
end
$$;

create or replace function public.call_join_group(p_conversation uuid, p_video boolean)
returns table (joined_call_id text, is_new boolean)
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_now timestamptz := private.clock();
  v_call uuid;
  v_new boolean := false;
begin
  -- one admission at a time per group
  perform 1 from public.conversations c where c.id = p_conversation and c.kind = 'group' for update;
  if not found or not private.is_member(p_conversation, v_uid) then
    raise exception 'not_member';
  end if;
  perform private.reap_group_call(p_conversation);
  select c.id into v_call from public.calls c
   where c.conversation_id = p_conversation and c.kind = 'group' and c.ended_at is null;
  if v_call is null then
    v_call := gen_random_uuid();
    v_new := true;
    insert into public.calls (id, conversation_id, kind, video, started_by, started_at)
    values (v_call, p_conversation, 'group', coalesce(p_video, false), v_uid, v_now);
  elsif not exists (select 1 from public.call_participants cp
                     where cp.call_id = v_call and cp.user_id = v_uid and cp.left_at is null)
        and (select count(*) from public.call_participants cp where cp.call_id = v_call and cp.left_at is null) >= 6 then
    raise exception 'call_full';
  end if;
  insert into public.call_participants (call_id, user_id, joined_at, last_seen)
  values (v_call, v_uid, v_now, v_now)
  on conflict (call_id, user_id) do update
    set last_seen = excluded.last_seen,
        joined_at = case when public.call_participants.left_at is null then public.call_participants.joined_at else excluded.joined_at end,
        left_at = null, dropped = false;
  return query select v_call::text, v_new;
end
$$;
