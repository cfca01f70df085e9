-- Ends kept for calls whose start has not arrived are few and short-lived.
create or replace function public.call_end_direct(p_call uuid, p_reason text, p_seconds integer) returns void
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
    delete from public.call_early_ends e where e.user_id = v_uid and e.at < private.clock() - interval '1 day';
    if (select count(*) from public.call_early_ends e where e.user_id = v_uid) >= 50 then
      return; -- nobody has fifty calls starting at once: this is noise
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
