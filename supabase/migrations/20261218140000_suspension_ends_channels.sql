-- A suspension ends the account's private channels at once, as a sign-out does: its own
-- feed topic, its direct rooms and its group call rooms are checked again by the realtime
-- service, and the row rules no longer let a suspended account in. Where the service offers
-- no such call, the rights are checked again at the next token refresh.
create function private.suspension_ends_channels() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_topics text[];
begin
  if new.lifted_at is not null or to_regprocedure('realtime.mw_recheck_topics(text[])') is null then
    return null;
  end if;
  select array['user:' || new.user_id::text] || coalesce(array_agg(
           case when c.kind = 'direct' then 'conv:' else 'call:' end || c.id::text), '{}')
    into v_topics
    from public.conversation_members m join public.conversations c on c.id = m.conversation_id
   where m.user_id = new.user_id;
  execute 'select realtime.mw_recheck_topics($1)' using v_topics;
  return null;
end
$$;
revoke all on function private.suspension_ends_channels() from public, anon, authenticated, service_role;

create trigger suspensions_end_channels after insert or update of lifted_at on public.suspensions
  for each row execute function private.suspension_ends_channels();
