-- Row rules on reads deny a session that owes its second factor instead of
-- raising: the change feeds evaluate these rules per subscriber, and an error
-- there would cost every other subscriber that change. Procedures and writes
-- still refuse loudly with "mfa_required".
create or replace function private.read_gate() returns boolean
language sql stable security definer set search_path = ''
as $$
  select u is not null and not private.owes_second_factor(u) from (select auth.uid() as u) x
$$;

-- So a client change that matched nothing because the session is refused
-- says why.
create or replace function private.refuse_empty_change() returns trigger
language plpgsql set search_path = ''
as $$
declare
  v_count bigint;
begin
  if current_user in ('authenticated', 'anon') then
    if tg_op = 'DELETE' then
      select count(*) into v_count from old_rows;
    else
      select count(*) into v_count from new_rows;
    end if;
    if v_count = 0 then
      perform private.require_user();
      raise exception 'no_such_%', tg_argv[0];
    end if;
  end if;
  return null;
end
$$;
