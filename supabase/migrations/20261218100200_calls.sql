-- One-to-one call records, group call admission, active calls and history.

create function private.end_direct_for(p_call uuid, p_user uuid, p_reason text, p_seconds integer, p_at timestamptz) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_call public.calls;
  v_secs integer;
begin
  select * into v_call from public.calls c where c.id = p_call for update;
  v_secs := least(greatest(coalesce(p_seconds, 0), 0),
                  greatest(floor(extract(epoch from (p_at - v_call.started_at)))::integer, 0));
  if p_reason <> 'completed' then
    v_secs := 0;
  end if;
  insert into public.call_participants (call_id, user_id, joined_at, last_seen, left_at, end_reason, seconds)
  values (p_call, p_user, v_call.started_at, p_at, p_at, p_reason, v_secs)
  on conflict (call_id, user_id) do update
    set left_at = excluded.left_at, last_seen = excluded.last_seen,
        end_reason = excluded.end_reason, seconds = excluded.seconds;
  update public.calls c
     set ended_at = coalesce(c.ended_at, p_at),
         end_reason = coalesce(c.end_reason, p_reason),
         duration_seconds = greatest(coalesce(c.duration_seconds, 0), v_secs),
         answered_at = case when p_reason = 'completed' and c.answered_at is null
                            then p_at - make_interval(secs => v_secs) else c.answered_at end
   where c.id = p_call;
end
$$;

create function public.call_start_direct(p_call uuid, p_conversation uuid, p_video boolean) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv public.conversations := private.check_can_post(p_conversation, v_uid);
  v_existing public.calls;
  v_now timestamptz := private.clock();
  v_end record;
begin
  if v_conv.kind <> 'direct' then
    raise exception 'not_member';
  end if;
  select * into v_existing from public.calls c where c.id = p_call;
  if v_existing.id is not null then
    if v_existing.conversation_id <> p_conversation or v_existing.kind <> 'direct' then
      raise exception 'call_id_conflict';
    end if;
    return;
  end if;
  perform private.rate_limit(v_uid, 'call_start_direct', 20, interval '10 minutes');
  insert into public.calls (id, conversation_id, kind, video, started_by, started_at)
  values (p_call, p_conversation, 'direct', coalesce(p_video, false), v_uid, v_now);
  insert into public.call_participants (call_id, user_id, joined_at, last_seen)
  values (p_call, v_uid, v_now, v_now);
  -- ends that arrived before this start, from the two people of the conversation
  for v_end in
    delete from public.call_early_ends e where e.call_id = p_call returning e.*
  loop
    if v_end.user_id in (v_conv.user_low, v_conv.user_high) then
      perform private.end_direct_for(p_call, v_end.user_id, v_end.reason, v_end.seconds, greatest(v_end.at, v_now));
    end if;
  end loop;
end
$$;

create function public.call_end_direct(p_call uuid, p_reason text, p_seconds integer) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_call public.calls;
begin
  if p_reason is null or p_reason not in ('completed', 'declined', 'busy', 'missed', 'failed', 'cancelled') then
    raise exception 'invalid_end_reason';
  end if;
  select * into v_call from public.calls c where c.id = p_call;
  if v_call.id is null then
    -- the caller's start may still be on its way; keep the end for it
    if (select count(*) from public.call_early_ends e where e.user_id = v_uid) >= 50 then
      delete from public.call_early_ends e where e.user_id = v_uid and e.at < private.clock() - interval '1 day';
    end if;
    insert into public.call_early_ends (call_id, user_id, reason, seconds, at)
    values (p_call, v_uid, p_reason, greatest(coalesce(p_seconds, 0), 0), private.clock())
    on conflict (call_id, user_id) do update set reason = excluded.reason, seconds = excluded.seconds, at = excluded.at;
    return;
  end if;
  if v_call.kind <> 'direct' or not private.is_member(v_call.conversation_id, v_uid) then
    raise exception 'not_member';
  end if;
  perform private.end_direct_for(p_call, v_uid, p_reason, p_seconds, private.clock());
end
$$;

-- Participants of a running group call who stopped sending heartbeats are
-- dropped; a call nobody is left in is ended.
create function private.reap_group_call(p_conversation uuid) returns void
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
  update public.call_participants cp set left_at = cp.last_seen
   where cp.call_id = v_call.id and cp.left_at is null and cp.last_seen < v_now - private.call_stale_after();
  if not exists (select 1 from public.call_participants cp where cp.call_id = v_call.id and cp.left_at is null) then
    select coalesce(max(cp.left_at), v_now) into v_end from public.call_participants cp where cp.call_id = v_call.id;
    update public.calls c set ended_at = greatest(v_end, c.started_at),
                              duration_seconds = floor(extract(epoch from (greatest(v_end, c.started_at) - c.started_at)))::integer
     where c.id = v_call.id;
  end if;
end
$$;

create function public.call_join_group(p_conversation uuid, p_video boolean)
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
        left_at = null;
  return query select v_call::text, v_new;
end
$$;

create function public.call_heartbeat(p_call uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  update public.call_participants cp set last_seen = private.clock()
   where cp.call_id = p_call and cp.user_id = v_uid and cp.left_at is null
     and exists (select 1 from public.calls c
                  where c.id = p_call and c.kind = 'group' and c.ended_at is null
                    and private.is_member(c.conversation_id, v_uid));
  if not found then
    raise exception 'not_member';
  end if;
end
$$;

create function public.call_leave_group(p_call uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_conv uuid;
begin
  select c.conversation_id into v_conv from public.calls c where c.id = p_call and c.kind = 'group';
  if v_conv is null then
    raise exception 'not_member';
  end if;
  perform 1 from public.conversations c where c.id = v_conv for update;
  update public.call_participants cp set left_at = private.clock(), last_seen = private.clock()
   where cp.call_id = p_call and cp.user_id = v_uid and cp.left_at is null;
  perform private.reap_group_call(v_conv);
end
$$;

-- Live participants of a call.
create function private.live_participants(p_call uuid) returns jsonb
language sql stable security definer set search_path = ''
as $$
  select jsonb_agg(jsonb_build_object('user_id', cp.user_id::text, 'name', p.display_name,
                                      'avatar', p.avatar_url, 'joined_at', cp.joined_at) order by cp.joined_at)
    from public.call_participants cp left join public.profiles p on p.id = cp.user_id
   where cp.call_id = p_call and cp.left_at is null
     and cp.last_seen >= private.clock() - private.call_stale_after()
$$;

create function public.active_calls()
returns table (call_id text, conversation_id text, started_by text, video boolean, started_at timestamptz, participants jsonb)
language sql stable security definer set search_path = ''
as $$
  select c.id::text, c.conversation_id::text, c.started_by::text, c.video, c.started_at, lp.people
    from public.conversation_members m
    join public.calls c on c.conversation_id = m.conversation_id and c.kind = 'group' and c.ended_at is null
    cross join lateral (select private.live_participants(c.id) as people) lp
   where m.user_id = private.require_user() and lp.people is not null
   order by c.started_at
$$;

create function public.my_call_history(p_limit integer default 60)
returns table (call_id text, conversation_id text, kind text, video boolean, started_at timestamptz,
               duration_seconds integer, participant_count integer, i_joined boolean, started_by text,
               started_by_name text, answered_at timestamptz, ended_at timestamptz, end_reason text,
               other_user_id text, other_name text, other_avatar text, other_badge text,
               group_name text, group_avatar text)
language sql stable security definer set search_path = ''
as $$
  with me as (select private.require_user() as uid, private.clock() as now)
  select c.id::text, c.conversation_id::text, c.kind, c.video, c.started_at,
         case when c.kind = 'direct' then coalesce(own.seconds, c.duration_seconds, 0)
              else coalesce(c.duration_seconds, 0) end,
         (select count(*)::integer from public.call_participants cp where cp.call_id = c.id),
         own.user_id is not null,
         c.started_by::text,
         (select p.display_name from public.profiles p where p.id = c.started_by),
         case when c.kind = 'direct' and own.end_reason is not null
              then case when own.end_reason = 'completed' then own.left_at - make_interval(secs => coalesce(own.seconds, 0)) end
              else c.answered_at end,
         case when c.kind = 'direct' then coalesce(own.left_at, c.ended_at)
              -- a group call nobody keeps alive any more has ended at its last sign of life
              else coalesce(c.ended_at, case when not exists (
                     select 1 from public.call_participants cp
                      where cp.call_id = c.id and cp.left_at is null
                        and cp.last_seen >= me.now - private.call_stale_after())
                   then (select max(coalesce(cp.left_at, cp.last_seen)) from public.call_participants cp where cp.call_id = c.id) end)
         end,
         case when c.kind = 'direct' then coalesce(own.end_reason, c.end_reason) else c.end_reason end,
         other.id::text, other.display_name, other.avatar_url, other.verified_kind,
         case when c.kind = 'group' then conv.name end,
         case when c.kind = 'group' then conv.avatar_url end
    from me
    join public.conversation_members m on m.user_id = me.uid
    join public.conversations conv on conv.id = m.conversation_id
    join public.calls c on c.conversation_id = m.conversation_id
    left join public.call_participants own on own.call_id = c.id and own.user_id = me.uid
    left join public.profiles other on conv.kind = 'direct'
          and other.id = case when conv.user_low = me.uid then conv.user_high else conv.user_low end
   where not exists (select 1 from public.call_history_hidden h where h.user_id = me.uid and h.call_id = c.id)
   order by c.started_at desc
   limit least(greatest(coalesce(p_limit, 60), 1), 200)
$$;

create function public.clear_call_history() returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  insert into public.call_history_hidden (user_id, call_id)
  select v_uid, c.id
    from public.conversation_members m join public.calls c on c.conversation_id = m.conversation_id
   where m.user_id = v_uid
  on conflict do nothing;
end
$$;
