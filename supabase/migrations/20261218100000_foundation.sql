-- Tables, row rules and the helpers every procedure shares.
-- Clients read a few tables directly (own profile, own contact rows, the
-- message pages and the call feeds); everything else goes through the
-- procedures of the later migrations, which run as the owner.

create schema if not exists private;
grant usage on schema private to anon, authenticated, service_role;
alter default privileges for role postgres in schema private revoke execute on functions from public;

-- Clock -------------------------------------------------------------------
-- Every time rule reads private.clock(). Tests pin it per backend with
-- private.set_test_clock(); only the database owner can write that table, so
-- a client can never move its own clock.
create table private.test_clock (
  pid integer primary key,
  at timestamptz not null
);
alter table private.test_clock enable row level security;
revoke all on private.test_clock from public, anon, authenticated, service_role;

create function private.clock() returns timestamptz
language sql volatile security definer set search_path = ''
as $$
  select coalesce((select t.at from private.test_clock t where t.pid = pg_backend_pid()), clock_timestamp())
$$;

create function private.set_test_clock(p_at timestamptz) returns void
language sql volatile set search_path = ''
as $$
  insert into private.test_clock (pid, at) values (pg_backend_pid(), p_at)
  on conflict (pid) do update set at = excluded.at
$$;
revoke execute on function private.set_test_clock(timestamptz) from public, anon, authenticated, service_role;

-- Constants in one place.
create function private.legal_version() returns text language sql immutable as $$ select '2026-11-beta-8' $$;
create function private.max_file_bytes() returns bigint language sql immutable as $$ select 15728640::bigint $$;
create function private.quota_bytes() returns bigint language sql immutable as $$ select 1073741824::bigint $$;
create function private.call_stale_after() returns interval language sql immutable as $$ select interval '60 seconds' $$;

-- Tables ------------------------------------------------------------------
create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  username text not null,
  display_name text not null,
  status text not null default 'Online',
  personal_message text not null default '',
  avatar_url text,
  verified_kind text check (verified_kind in ('person', 'company')),
  created_at timestamptz not null default now(),
  deleted_at timestamptz
);
create unique index profiles_username_key on public.profiles (lower(username));

create table public.contacts (
  id uuid primary key default gen_random_uuid(),
  requester uuid not null references public.profiles (id) on delete cascade,
  addressee uuid not null references public.profiles (id) on delete cascade,
  status text not null default 'pending' check (status in ('pending', 'accepted')),
  created_at timestamptz not null default now(),
  accepted_at timestamptz,
  check (requester <> addressee)
);
create unique index contacts_pair_key on public.contacts (least(requester, addressee), greatest(requester, addressee));
create index contacts_addressee_idx on public.contacts (addressee);
create index contacts_requester_idx on public.contacts (requester);

create table public.blocks (
  blocker uuid not null references public.profiles (id) on delete cascade,
  blocked uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (blocker, blocked)
);
create index blocks_blocked_idx on public.blocks (blocked);

create table public.conversations (
  id uuid primary key default gen_random_uuid(),
  kind text not null check (kind in ('direct', 'group')),
  name text,
  description text,
  avatar_url text,
  created_by uuid,
  created_at timestamptz not null default now(),
  -- the pair of a direct conversation, lower id first; kept after an account
  -- is removed so the other person keeps the history
  user_low uuid,
  user_high uuid,
  -- newest message time, so the next one is strictly later
  last_message_at timestamptz,
  check ((kind = 'direct') = (user_low is not null and user_high is not null)),
  check (user_low < user_high)
);
create unique index conversations_pair_key on public.conversations (user_low, user_high) where kind = 'direct';

create table public.conversation_members (
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  role text not null default 'member' check (role in ('admin', 'member')),
  is_creator boolean not null default false,
  joined_at timestamptz not null default now(),
  last_read_at timestamptz,
  -- messages up to this point are gone for this member (clear, hide, join)
  cleared_at timestamptz,
  hidden boolean not null default false,
  unread_count integer not null default 0,
  primary key (conversation_id, user_id)
);
create index conversation_members_user_idx on public.conversation_members (user_id);

create table public.messages (
  id uuid primary key,
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  body text not null default '',
  created_at timestamptz not null,
  reply_to_id uuid,
  reply_sender_id uuid,
  reply_snippet text,
  edited_at timestamptz,
  deleted_at timestamptz,
  forwarded boolean not null default false,
  attachments jsonb,
  is_system boolean not null default false,
  system_event text,
  constraint messages_conversation_created_key unique (conversation_id, created_at)
);
create index messages_reply_to_idx on public.messages (reply_to_id) where reply_to_id is not null;
create index messages_sender_idx on public.messages (sender_id);

create table public.message_hidden (
  user_id uuid not null references public.profiles (id) on delete cascade,
  message_id uuid not null references public.messages (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (user_id, message_id)
);
create index message_hidden_message_idx on public.message_hidden (message_id);

create table public.attachments (
  id uuid primary key default gen_random_uuid(),
  uploader uuid not null references public.profiles (id) on delete cascade,
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  message_id uuid,
  name text not null,
  mime text not null,
  declared_size bigint not null,
  stored_size bigint,
  kind text not null,
  path text not null unique,
  status text not null default 'pending' check (status in ('pending', 'ok', 'used', 'deleted', 'refused')),
  created_at timestamptz not null default now()
);
create index attachments_uploader_idx on public.attachments (uploader, status);
create index attachments_message_idx on public.attachments (message_id) where message_id is not null;

create table public.legal_acceptances (
  user_id uuid not null references public.profiles (id) on delete cascade,
  version text not null,
  accepted_at timestamptz not null default now(),
  primary key (user_id, version)
);

create table public.suspensions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references public.profiles (id) on delete cascade,
  reason text,
  created_at timestamptz not null default now(),
  lifted_at timestamptz
);
create unique index suspensions_active_key on public.suspensions (user_id) where lifted_at is null;

create table public.devices (
  session_id uuid primary key,
  user_id uuid not null references public.profiles (id) on delete cascade,
  device_name text,
  platform text,
  app_version text,
  created_at timestamptz not null default now(),
  last_seen timestamptz not null default now()
);
create index devices_user_idx on public.devices (user_id);

-- Reports outlive both accounts: no foreign keys to people.
create table public.reports (
  id uuid primary key default gen_random_uuid(),
  reporter uuid not null,
  reported uuid not null,
  conversation_id uuid,
  reason text not null,
  details text not null default '',
  created_at timestamptz not null default now()
);
create index reports_reporter_idx on public.reports (reporter, created_at);

create table public.report_evidence (
  report_id uuid not null references public.reports (id) on delete cascade,
  message_id uuid not null,
  sender_id uuid not null,
  body text not null,
  attachments jsonb,
  created_at timestamptz not null,
  edited_at timestamptz,
  deleted_at timestamptz,
  flagged boolean not null default false,
  primary key (report_id, message_id)
);
create table public.report_evidence_objects (
  report_id uuid not null references public.reports (id) on delete cascade,
  path text not null,
  primary key (report_id, path)
);
create index report_evidence_objects_path_idx on public.report_evidence_objects (path);

create table public.verification_requests (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references public.profiles (id) on delete cascade,
  kind text not null check (kind in ('person', 'company')),
  legal_name text not null,
  company_id text,
  description text not null,
  links text[] not null default '{}',
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected', 'revoked')),
  requested_at timestamptz not null default now(),
  reviewed_at timestamptz,
  decision_note text
);
create index verification_requests_user_idx on public.verification_requests (user_id, requested_at desc);
create unique index verification_requests_pending_key on public.verification_requests (user_id) where status = 'pending';

create table public.calls (
  id uuid primary key,
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  kind text not null check (kind in ('direct', 'group')),
  video boolean not null default false,
  started_by uuid,
  started_at timestamptz not null,
  answered_at timestamptz,
  ended_at timestamptz,
  end_reason text,
  duration_seconds integer
);
create index calls_conversation_idx on public.calls (conversation_id, started_at desc);
create unique index calls_running_group_key on public.calls (conversation_id) where kind = 'group' and ended_at is null;

create table public.call_participants (
  call_id uuid not null references public.calls (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  joined_at timestamptz not null,
  last_seen timestamptz not null,
  left_at timestamptz,
  end_reason text,
  seconds integer,
  primary key (call_id, user_id)
);
create index call_participants_user_idx on public.call_participants (user_id);

-- An end reported for a one-to-one call whose start has not arrived yet.
create table public.call_early_ends (
  call_id uuid not null,
  user_id uuid not null references public.profiles (id) on delete cascade,
  reason text not null,
  seconds integer not null,
  at timestamptz not null,
  primary key (call_id, user_id)
);

create table public.call_history_hidden (
  user_id uuid not null references public.profiles (id) on delete cascade,
  call_id uuid not null references public.calls (id) on delete cascade,
  primary key (user_id, call_id)
);

create table public.rate_events (
  user_id uuid not null,
  action text not null,
  at timestamptz not null
);
create index rate_events_idx on public.rate_events (user_id, action, at);

-- Access records kept for six months, also after an account is removed.
create table public.access_log (
  id bigserial primary key,
  user_id uuid not null,
  event text not null,
  at timestamptz not null default now()
);
create index access_log_at_idx on public.access_log (at);

-- Row level security on every table; only the policies below open anything.
alter table public.profiles enable row level security;
alter table public.contacts enable row level security;
alter table public.blocks enable row level security;
alter table public.conversations enable row level security;
alter table public.conversation_members enable row level security;
alter table public.messages enable row level security;
alter table public.message_hidden enable row level security;
alter table public.attachments enable row level security;
alter table public.legal_acceptances enable row level security;
alter table public.suspensions enable row level security;
alter table public.devices enable row level security;
alter table public.reports enable row level security;
alter table public.report_evidence enable row level security;
alter table public.report_evidence_objects enable row level security;
alter table public.verification_requests enable row level security;
alter table public.calls enable row level security;
alter table public.call_participants enable row level security;
alter table public.call_early_ends enable row level security;
alter table public.call_history_hidden enable row level security;
alter table public.rate_events enable row level security;
alter table public.access_log enable row level security;

-- The platform grants everything in public to the API roles by default; take
-- it back and give only what the client uses.
revoke all on all tables in schema public from anon, authenticated;
revoke all on all sequences in schema public from anon, authenticated;
grant select on public.profiles, public.contacts, public.messages, public.calls, public.call_participants,
  public.conversation_members, public.message_hidden to authenticated;
grant update (display_name, status, personal_message, avatar_url) on public.profiles to authenticated;
grant update (status) on public.contacts to authenticated;
grant delete on public.contacts to authenticated;

-- Caller checks ---------------------------------------------------------------
create function private.has_verified_factor(p_user uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from auth.mfa_factors f where f.user_id = p_user and f.status = 'verified')
$$;

create function private.is_suspended(p_user uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from public.suspensions s where s.user_id = p_user and s.lifted_at is null)
$$;

-- A session still owing its second factor.
create function private.owes_second_factor(p_user uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select coalesce(auth.jwt() ->> 'aal', 'aal1') <> 'aal2' and private.has_verified_factor(p_user)
$$;

-- The signed-in caller of a procedure; refuses suspended accounts and
-- sessions that owe their second factor.
create function private.require_user() returns uuid
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null then
    raise exception 'not_authenticated';
  end if;
  if private.owes_second_factor(v_uid) then
    raise exception 'mfa_required';
  end if;
  if private.is_suspended(v_uid) then
    raise exception 'account_suspended';
  end if;
  return v_uid;
end
$$;

-- For row rules on reads: refuse loudly when the second factor is owed.
create function private.read_gate() returns boolean
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is not null and private.owes_second_factor(v_uid) then
    raise exception 'mfa_required';
  end if;
  return v_uid is not null;
end
$$;

-- For storage and realtime rules: the caller when fully allowed, else null.
create function private.active_user() returns uuid
language sql stable security definer set search_path = ''
as $$
  select u from (select auth.uid() as u) x
  where u is not null and not private.owes_second_factor(u) and not private.is_suspended(u)
$$;

create function private.rate_limit(p_user uuid, p_action text, p_max integer, p_window interval) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_now timestamptz := private.clock();
  v_count integer;
begin
  delete from public.rate_events e where e.user_id = p_user and e.action = p_action and e.at < v_now - p_window;
  select count(*) into v_count from public.rate_events e
    where e.user_id = p_user and e.action = p_action and e.at >= v_now - p_window;
  if v_count >= p_max then
    raise exception 'rate_limited';
  end if;
  insert into public.rate_events (user_id, action, at) values (p_user, p_action, v_now);
end
$$;

create function private.is_blocked_pair(p_a uuid, p_b uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from public.blocks b
                 where (b.blocker = p_a and b.blocked = p_b) or (b.blocker = p_b and b.blocked = p_a))
$$;

create function private.are_contacts(p_a uuid, p_b uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from public.contacts c
                 where least(c.requester, c.addressee) = least(p_a, p_b)
                   and greatest(c.requester, c.addressee) = greatest(p_a, p_b)
                   and c.status = 'accepted')
$$;

create function private.is_member(p_conversation uuid, p_user uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from public.conversation_members m
                 where m.conversation_id = p_conversation and m.user_id = p_user)
$$;

create function private.is_uuid(p_text text) returns boolean
language sql immutable
as $$
  select p_text ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
$$;

-- The base of the project's public URLs, from the token issuer
-- ("https://<project>/auth/v1"); a fixed value in private.settings wins.
create table private.settings (
  key text primary key,
  value text not null
);
alter table private.settings enable row level security;
revoke all on private.settings from public, anon, authenticated, service_role;

create function private.public_base() returns text
language sql stable security definer set search_path = ''
as $$
  select coalesce(
    (select s.value from private.settings s where s.key = 'public_url'),
    (select regexp_replace(auth.jwt() ->> 'iss', '/auth/v1/?$', '')
      where (auth.jwt() ->> 'iss') ~ '^https?://[^/?#]+/auth/v1/?$'))
$$;

-- A public picture URL of the bucket inside the given folder, e.g.
-- <base>/storage/v1/object/public/avatars/<folder>/avatar_1700000000000.png
create function private.valid_picture_url(p_url text, p_bucket text, p_folder uuid) returns boolean
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_base text := private.public_base();
  v_rest text;
begin
  if p_url is null then
    return true;
  end if;
  if v_base is not null then
    if left(p_url, char_length(v_base)) <> v_base then
      return false;
    end if;
    v_rest := substr(p_url, char_length(v_base) + 1);
  else
    -- no known base: still insist on a web address of a storage server
    v_rest := substring(p_url from '^https?://[A-Za-z0-9.-]+(?::[0-9]{1,5})?(/.*)$');
    if v_rest is null then
      return false;
    end if;
  end if;
  return v_rest ~ ('^/storage/v1/object/public/' || p_bucket || '/' || p_folder::text || '/[A-Za-z0-9_-]{1,80}\.(png|jpg|jpeg|webp)$');
end
$$;

-- Message times ---------------------------------------------------------------
-- The next message time of a conversation: millisecond precision and
-- strictly after the previous one, so pages keyed by time never skip rows.
create function private.next_message_time(p_conversation uuid) returns timestamptz
language sql volatile security definer set search_path = ''
as $$
  update public.conversations c
     set last_message_at = greatest(date_trunc('milliseconds', private.clock()),
                                    c.last_message_at + interval '1 millisecond')
   where c.id = p_conversation
  returning c.last_message_at
$$;

-- Stores a message and does the per-member bookkeeping: a new message brings
-- a hidden conversation back and counts as unread for everyone else.
create function private.insert_message(
  p_id uuid, p_conversation uuid, p_sender uuid, p_body text,
  p_is_system boolean default false, p_system_event text default null,
  p_reply_to uuid default null, p_reply_sender uuid default null, p_reply_snippet text default null,
  p_forwarded boolean default false, p_attachments jsonb default null
) returns timestamptz
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_at timestamptz := private.next_message_time(p_conversation);
begin
  insert into public.messages (id, conversation_id, sender_id, body, created_at, reply_to_id, reply_sender_id,
                               reply_snippet, forwarded, attachments, is_system, system_event)
  values (p_id, p_conversation, p_sender, coalesce(p_body, ''), v_at, p_reply_to, p_reply_sender,
          p_reply_snippet, coalesce(p_forwarded, false), p_attachments, p_is_system, p_system_event);
  update public.conversation_members m
     set hidden = false,
         unread_count = m.unread_count + case when p_is_system or m.user_id = p_sender then 0 else 1 end
   where m.conversation_id = p_conversation
     and (m.hidden or (not p_is_system and m.user_id <> p_sender));
  return v_at;
end
$$;

create function private.display_name(p_user uuid) returns text
language sql stable security definer set search_path = ''
as $$
  select coalesce((select p.display_name from public.profiles p where p.id = p_user), 'Alguém')
$$;

create function private.system_message(p_conversation uuid, p_actor uuid, p_event text, p_body text) returns void
language sql volatile security definer set search_path = ''
as $$
  select private.insert_message(gen_random_uuid(), p_conversation, p_actor, p_body, true, p_event)
$$;

-- The direct conversation of two people, created (with both members) when
-- missing. Safe against two people opening it at the same moment.
create function private.ensure_direct(p_a uuid, p_b uuid) returns uuid
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_id uuid;
begin
  insert into public.conversations (kind, user_low, user_high, created_at)
  values ('direct', least(p_a, p_b), greatest(p_a, p_b), private.clock())
  on conflict (user_low, user_high) where kind = 'direct' do nothing
  returning id into v_id;
  if v_id is null then
    select c.id into v_id from public.conversations c
     where c.kind = 'direct' and c.user_low = least(p_a, p_b) and c.user_high = greatest(p_a, p_b);
  end if;
  insert into public.conversation_members (conversation_id, user_id, role, joined_at)
  select v_id, u, 'member', private.clock() from unnest(array[p_a, p_b]) as u
   where exists (select 1 from public.profiles p where p.id = u)
  on conflict do nothing;
  return v_id;
end
$$;

-- Row rules ---------------------------------------------------------------------
create policy profiles_own_read on public.profiles for select to authenticated
  using (id = (select auth.uid()) and (select private.read_gate()));
create policy profiles_own_update on public.profiles for update to authenticated
  using (id = (select auth.uid())) with check (id = (select auth.uid()));

create policy contacts_parties_read on public.contacts for select to authenticated
  using ((select private.read_gate()) and (requester = (select auth.uid()) or addressee = (select auth.uid())));
create policy contacts_addressee_accepts on public.contacts for update to authenticated
  using (addressee = (select auth.uid()) and status = 'pending')
  with check (addressee = (select auth.uid()) and status = 'accepted');
create policy contacts_parties_delete on public.contacts for delete to authenticated
  using (requester = (select auth.uid()) or addressee = (select auth.uid()));

create policy members_own_read on public.conversation_members for select to authenticated
  using (user_id = (select auth.uid()));
create policy message_hidden_own_read on public.message_hidden for select to authenticated
  using (user_id = (select auth.uid()));

-- A message is readable by a current member, after that member's clear point,
-- unless that member deleted it for themselves.
create policy messages_member_read on public.messages for select to authenticated
  using (
    (select private.read_gate())
    and exists (select 1 from public.conversation_members m
                 where m.conversation_id = messages.conversation_id
                   and m.user_id = (select auth.uid())
                   and (m.cleared_at is null or messages.created_at > m.cleared_at))
    and not exists (select 1 from public.message_hidden h
                     where h.user_id = (select auth.uid()) and h.message_id = messages.id)
  );

create policy calls_member_read on public.calls for select to authenticated
  using (
    (select private.read_gate())
    and exists (select 1 from public.conversation_members m
                 where m.conversation_id = calls.conversation_id and m.user_id = (select auth.uid()))
  );
create policy call_participants_member_read on public.call_participants for select to authenticated
  using (
    (select private.read_gate())
    and exists (select 1 from public.calls c
                  join public.conversation_members m on m.conversation_id = c.conversation_id
                 where c.id = call_participants.call_id and m.user_id = (select auth.uid()))
  );

-- Triggers ------------------------------------------------------------------------
-- New auth user: the profile from the sign-up metadata.
create function private.reserved_usernames() returns text[]
language sql immutable
as $$
  select array['admin', 'administrador', 'root', 'suporte', 'support', 'sistema', 'system', 'murmelwick',
               'moderador', 'moderacao', 'staff', 'equipe', 'oficial', 'official', 'seguranca', 'security',
               'ajuda', 'help', 'null', 'undefined', 'anon', 'authenticated', 'service_role']
$$;

create function private.handle_new_user() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_meta jsonb := coalesce(new.raw_user_meta_data, '{}'::jsonb);
  v_username text := lower(btrim(coalesce(v_meta ->> 'username', '')));
  v_display text := btrim(coalesce(v_meta ->> 'display_name', ''));
begin
  if v_username !~ '^[a-z0-9._]{3,24}$' or v_username = any (private.reserved_usernames()) then
    raise exception 'invalid_username';
  end if;
  if exists (select 1 from public.profiles p where lower(p.username) = v_username) then
    raise exception 'username_taken';
  end if;
  if v_display = '' then
    v_display := v_username;
  end if;
  if char_length(v_display) > 40 then
    raise exception 'invalid_display_name';
  end if;
  insert into public.profiles (id, username, display_name, status, personal_message, created_at)
  values (new.id, v_username, v_display, 'Online', '', coalesce(new.created_at, now()));
  if v_meta ->> 'accepted_terms_version' = private.legal_version() then
    insert into public.legal_acceptances (user_id, version, accepted_at)
    values (new.id, private.legal_version(), now()) on conflict do nothing;
  end if;
  return new;
end
$$;

create trigger on_auth_user_created after insert on auth.users
  for each row execute function private.handle_new_user();

-- Own-profile edits by a client: validated and refused loudly.
create function private.profiles_before_update() returns trigger
language plpgsql set search_path = ''
as $$
begin
  if current_user in ('authenticated', 'anon') then
    perform private.require_user();
    new.display_name := btrim(new.display_name);
    if char_length(new.display_name) < 1 or char_length(new.display_name) > 40 then
      raise exception 'invalid_display_name';
    end if;
    new.personal_message := coalesce(new.personal_message, '');
    if char_length(new.personal_message) > 140 then
      raise exception 'invalid_personal_message';
    end if;
    new.status := coalesce(new.status, 'Online');
    if new.status not in ('Online', 'Ausente', 'Ocupado', 'Invisível') then
      raise exception 'invalid_status';
    end if;
    if new.avatar_url is distinct from old.avatar_url
       and not private.valid_picture_url(new.avatar_url, 'avatars', new.id) then
      raise exception 'invalid_url';
    end if;
  end if;
  return new;
end
$$;
create trigger profiles_before_update before update on public.profiles
  for each row execute function private.profiles_before_update();

-- A client update or delete that matched nothing is an error, not a silent
-- success (a withdrawn request, a double press, a row the caller may not touch).
create function private.refuse_empty_change() returns trigger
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
      raise exception 'no_such_%', tg_argv[0];
    end if;
  end if;
  return null;
end
$$;
create trigger profiles_refuse_empty_update after update on public.profiles
  referencing new table as new_rows for each statement execute function private.refuse_empty_change('profile');
create trigger contacts_refuse_empty_update after update on public.contacts
  referencing new table as new_rows for each statement execute function private.refuse_empty_change('contact');
create trigger contacts_refuse_empty_delete after delete on public.contacts
  referencing old table as old_rows for each statement execute function private.refuse_empty_change('contact');

-- Accepting a request: only pending -> accepted, never between blocked people;
-- the pair's conversation is created at once.
create function private.contacts_before_update() returns trigger
language plpgsql set search_path = ''
as $$
begin
  if current_user in ('authenticated', 'anon') then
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
create trigger contacts_before_update before update on public.contacts
  for each row execute function private.contacts_before_update();

create function private.contacts_after_update() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  if old.status = 'pending' and new.status = 'accepted' then
    perform private.ensure_direct(new.requester, new.addressee);
  end if;
  return null;
end
$$;
create trigger contacts_after_update after update on public.contacts
  for each row execute function private.contacts_after_update();

create function private.contacts_before_delete() returns trigger
language plpgsql set search_path = ''
as $$
begin
  if current_user in ('authenticated', 'anon') then
    perform private.require_user();
  end if;
  return old;
end
$$;
create trigger contacts_before_delete before delete on public.contacts
  for each row execute function private.contacts_before_delete();

-- Helper functions used inside row rules run as the reading role.
grant execute on function private.clock(), private.read_gate(), private.active_user(), private.require_user(),
  private.is_uuid(text), private.valid_picture_url(text, text, uuid), private.public_base(),
  private.has_verified_factor(uuid), private.is_suspended(uuid), private.owes_second_factor(uuid),
  private.is_blocked_pair(uuid, uuid)
  to anon, authenticated, service_role;
