-- The read gate runs once per statement of every read, and once per subscriber and row of a
-- row-change feed. As an SQL function its body was planned again on every call (about
-- 100 us); in PL/pgSQL its statements keep their plans for the session, and the claims are
-- read once.
create or replace function private.read_gate() returns boolean
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null then
    return false;
  end if;
  if coalesce(auth.jwt() ->> 'aal', 'aal1') <> 'aal2'
     and exists (select 1 from auth.mfa_factors f where f.user_id = v_uid and f.status = 'verified') then
    return false;
  end if;
  return not exists (select 1 from public.suspensions s where s.user_id = v_uid and s.lifted_at is null);
end
$$;

-- The membership check of a message is a lookup by the membership's primary key, whatever
-- the table's shape: as a scalar subquery it stays a per-row probe, where an EXISTS became
-- a join that the planner could turn to the per-user index once a person is in hundreds of
-- conversations.
drop policy messages_member_read on public.messages;
create policy messages_member_read on public.messages for select to authenticated
  using (
    (select private.read_gate())
    and coalesce((select m.cleared_at is null or messages.created_at > m.cleared_at
                    from public.conversation_members m
                   where m.conversation_id = messages.conversation_id
                     and m.user_id = (select auth.uid())), false)
    and not exists (select 1 from public.message_hidden h
                     where h.user_id = (select auth.uid()) and h.message_id = messages.id)
  );
