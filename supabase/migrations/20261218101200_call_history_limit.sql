-- The data export asks for the whole call history; the screens ask for 60.
create or replace function public.my_call_history(p_limit integer default 60)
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
   limit least(greatest(coalesce(p_limit, 60), 1), 100000)
$$;
