-- A block (or a removed contact) takes away the right to the two people's direct room: the
-- realtime service is asked to check that room's channels again, so neither keeps receiving
-- typing, presence or call signals from it, as a sign-out would end them. Where the service
-- offers no such call, the rights are checked again at the next token refresh.
create function private.pair_rooms_changed() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_a uuid;
  v_b uuid;
  v_topics text[];
begin
  if tg_table_name = 'blocks' then
    v_a := new.blocker;
    v_b := new.blocked;
  else
    v_a := old.requester;
    v_b := old.addressee;
  end if;
  select array_agg('conv:' || c.id::text) into v_topics
    from public.conversations c
   where c.kind = 'direct' and c.user_low = least(v_a, v_b) and c.user_high = greatest(v_a, v_b);
  if v_topics is not null and to_regprocedure('realtime.mw_recheck_topics(text[])') is not null then
    execute 'select realtime.mw_recheck_topics($1)' using v_topics;
  end if;
  return null;
end
$$;
revoke all on function private.pair_rooms_changed() from public, anon, authenticated;

create trigger blocks_end_shared_rooms after insert on public.blocks
  for each row execute function private.pair_rooms_changed();
create trigger contacts_end_shared_rooms after delete on public.contacts
  for each row execute function private.pair_rooms_changed();
