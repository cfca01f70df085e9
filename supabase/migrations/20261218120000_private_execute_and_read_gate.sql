-- Functions of the private schema are internals of the procedures. A new
-- function is executable by PUBLIC whatever the schema's default privileges
-- say, so every one is closed here explicitly; only the helpers that row
-- rules and invoker-rights triggers call as the reading role are opened
-- again, and none of them answers questions about other people.
-- A function added to this schema later needs its own revoke (the access
-- tests list any that anon or authenticated can run).

-- The contacts trigger asks whether the two are blocked: it runs as the owner,
-- so the block check need not be open to the reading role (a block is not
-- revealed to the blocked person). The client's role is read from the
-- setting, since current_user is the owner here.
create or replace function private.contacts_before_update() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  if current_setting('role', true) in ('authenticated', 'anon') then
    perform private.require_user();
  end if;
  if new.requester <> old.requester or new.addressee <> old.addressee or new.id <> old.id then
    raise exception 'contact_fixed';
  end if;
  if old.status = 'pending' and new.status = 'accepted' then
    if private.is_blocked_pair(new.requester, new.addressee) then
      raise exception 'blocked';
    end if;
    new.accepted_at := private.clock();
  elsif new.status is distinct from old.status then
    raise exception 'contact_state';
  end if;
  return new;
end
$$;

revoke execute on all functions in schema private from public, anon, authenticated, service_role;

grant execute on function
  private.clock(), private.read_gate(), private.active_user(), private.require_user(),
  private.is_uuid(text), private.valid_picture_url(text, text, uuid), private.public_base(),
  private.current_session(),
  private.can_upload_attachment(text), private.can_read_attachment(text),
  private.can_delete_attachment(text), private.is_group_admin_folder(text),
  private.can_join_topic(text)
  to anon, authenticated, service_role;

-- A suspended account reads nothing but its own suspension status
-- (suspension_status does not go through this gate).
create or replace function private.read_gate() returns boolean
language sql stable security definer set search_path = ''
as $$
  select u is not null and not private.owes_second_factor(u) and not private.is_suspended(u)
    from (select auth.uid() as u) x
$$;

-- Pictures are accepted only from the project's own public storage: its
-- address comes from the setting "public_url", else from the token's issuer
-- when that is the project's auth address. With neither, nothing is accepted.
create or replace function private.valid_picture_url(p_url text, p_bucket text, p_folder uuid) returns boolean
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_base text := rtrim(private.public_base(), '/');
  v_prefix text;
begin
  if p_url is null then
    return true;
  end if;
  if v_base is null or v_base !~ '^https?://[^/?#@]+$' then
    return false;
  end if;
  v_prefix := v_base || '/storage/v1/object/public/' || p_bucket || '/' || p_folder::text || '/';
  return left(p_url, char_length(v_prefix)) = v_prefix
     and substr(p_url, char_length(v_prefix) + 1) ~ '^[A-Za-z0-9_-]{1,80}\.(png|jpg|jpeg|webp)$';
end
$$;
