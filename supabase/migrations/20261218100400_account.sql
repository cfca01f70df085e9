-- Sign-in state, devices, verification badges, data rights, account removal,
-- operator procedures, and the execution grants of every procedure.

create function public.username_available(p_username text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select coalesce(p_username, '') ~ '^[a-z0-9._]{3,24}$'
     and not (p_username = any (private.reserved_usernames()))
     and not exists (select 1 from public.profiles p where lower(p.username) = p_username)
$$;

-- The one call a suspended account may make.
create function public.suspension_status() returns table (suspended boolean, reason text)
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null then
    raise exception 'not_authenticated';
  end if;
  return query
  select s.user_id is not null, s.reason
    from (select 1) one
    left join public.suspensions s on s.user_id = v_uid and s.lifted_at is null;
end
$$;

create function public.has_accepted_legal(p_version text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from public.legal_acceptances l
                  where l.user_id = private.require_user() and l.version = p_version)
$$;

create function public.record_legal_acceptance(p_version text) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  if p_version is distinct from private.legal_version() then
    raise exception 'unknown_terms_version';
  end if;
  insert into public.legal_acceptances (user_id, version, accepted_at)
  values (v_uid, p_version, private.clock()) on conflict do nothing;
end
$$;

-- Devices -------------------------------------------------------------------------
create function private.current_session() returns uuid
language sql stable
as $$
  select case when private.is_uuid(auth.jwt() ->> 'session_id') then (auth.jwt() ->> 'session_id')::uuid end
$$;

create function public.register_device(p_name text, p_platform text, p_app_version text) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_session uuid := private.current_session();
begin
  if v_session is null then
    return;
  end if;
  insert into public.devices (session_id, user_id, device_name, platform, app_version, created_at, last_seen)
  values (v_session, v_uid, left(nullif(btrim(p_name), ''), 120), left(p_platform, 60), left(p_app_version, 40),
          private.clock(), private.clock())
  on conflict (session_id) do update
    set device_name = excluded.device_name, platform = excluded.platform,
        app_version = excluded.app_version, last_seen = excluded.last_seen
  where public.devices.user_id = v_uid;
  -- rows of sessions that have ended
  delete from public.devices d
   where d.user_id = v_uid and not exists (select 1 from auth.sessions s where s.id = d.session_id);
  insert into public.access_log (user_id, event, at) values (v_uid, 'device_registered', private.clock());
end
$$;

create function public.my_sessions()
returns table (session_id text, device_name text, platform text, app_version text,
               created_at timestamptz, last_seen timestamptz, is_current boolean)
language sql stable security definer set search_path = ''
as $$
  select s.id::text, d.device_name, d.platform, d.app_version,
         coalesce(d.created_at, s.created_at, private.clock()),
         greatest(coalesce(d.last_seen, s.created_at, private.clock()), s.refreshed_at::timestamptz, s.updated_at),
         s.id = private.current_session()
    from auth.sessions s
    left join public.devices d on d.session_id = s.id and d.user_id = s.user_id
   where s.user_id = private.require_user()
     and (s.not_after is null or s.not_after > private.clock())
   order by (s.id = private.current_session()) desc,
            greatest(coalesce(d.last_seen, s.created_at), s.refreshed_at::timestamptz, s.updated_at) desc nulls last
$$;

create function public.revoke_session(p_session uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  if p_session = private.current_session() then
    raise exception 'cannot_revoke_current';
  end if;
  delete from auth.sessions s where s.id = p_session and s.user_id = v_uid;
  if not found then
    raise exception 'no_such_session';
  end if;
  delete from public.devices d where d.session_id = p_session and d.user_id = v_uid;
end
$$;

-- Verification ----------------------------------------------------------------------
create function private.valid_cnpj(p_text text) returns boolean
language plpgsql immutable
as $$
declare
  v text := upper(regexp_replace(coalesce(p_text, ''), '[^A-Za-z0-9]', '', 'g'));
  w1 int[] := array[5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2];
  w2 int[] := array[6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2];
  s int := 0;
  r int;
  d1 int;
  d2 int;
begin
  if v !~ '^[0-9A-Z]{12}[0-9]{2}$' or v ~ '^(.)\1{13}$' then
    return false;
  end if;
  for i in 1..12 loop
    s := s + (ascii(substr(v, i, 1)) - 48) * w1[i];
  end loop;
  r := s % 11;
  d1 := case when r < 2 then 0 else 11 - r end;
  if d1 <> ascii(substr(v, 13, 1)) - 48 then
    return false;
  end if;
  s := 0;
  for i in 1..13 loop
    s := s + (ascii(substr(v, i, 1)) - 48) * w2[i];
  end loop;
  r := s % 11;
  d2 := case when r < 2 then 0 else 11 - r end;
  return d2 = ascii(substr(v, 14, 1)) - 48;
end
$$;

create function private.retry_after(p_status text, p_reviewed timestamptz) returns timestamptz
language sql immutable
as $$
  select case p_status when 'rejected' then p_reviewed + interval '7 days'
                       when 'revoked' then p_reviewed + interval '30 days' end
$$;

create function public.my_verification()
returns table (badge text, request_id uuid, status text, kind text, legal_name text, requested_at timestamptz,
               reviewed_at timestamptz, decision_note text, can_request boolean, retry_after timestamptz)
language sql stable security definer set search_path = ''
as $$
  with me as (select private.require_user() as uid)
  select p.verified_kind, r.id, r.status, r.kind, r.legal_name, r.requested_at, r.reviewed_at, r.decision_note,
         p.verified_kind is null
           and r.status is distinct from 'pending'
           and (private.retry_after(r.status, r.reviewed_at) is null
                or private.clock() >= private.retry_after(r.status, r.reviewed_at)),
         private.retry_after(r.status, r.reviewed_at)
    from me
    join public.profiles p on p.id = me.uid
    left join lateral (select * from public.verification_requests v
                        where v.user_id = me.uid order by v.requested_at desc limit 1) r on true
$$;

create function public.request_verification(
  p_kind text, p_legal_name text, p_company_id text default null, p_description text default null,
  p_links text[] default '{}'
) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_last public.verification_requests;
  v_name text := btrim(coalesce(p_legal_name, ''));
  v_desc text := btrim(coalesce(p_description, ''));
  v_links text[];
begin
  if p_kind is null or p_kind not in ('person', 'company') then
    raise exception 'invalid_kind';
  end if;
  if exists (select 1 from public.profiles p where p.id = v_uid and p.verified_kind is not null) then
    raise exception 'already_verified';
  end if;
  select * into v_last from public.verification_requests v where v.user_id = v_uid order by v.requested_at desc limit 1;
  if v_last.status = 'pending' then
    raise exception 'request_pending';
  end if;
  if private.retry_after(v_last.status, v_last.reviewed_at) > private.clock() then
    raise exception 'cooldown_active';
  end if;
  if char_length(v_name) < 3 or char_length(v_name) > 120 then
    raise exception 'invalid_legal_name';
  end if;
  if char_length(v_desc) < 20 or char_length(v_desc) > 600 then
    raise exception 'invalid_description';
  end if;
  select coalesce(array_agg(btrim(l) order by o), '{}') into v_links
    from unnest(coalesce(p_links, '{}')) with ordinality u(l, o) where btrim(coalesce(l, '')) <> '';
  if cardinality(v_links) > 3 or exists (select 1 from unnest(v_links) l where l !~* '^https://[^\s]{4,200}$') then
    raise exception 'invalid_links';
  end if;
  if p_kind = 'company' and not private.valid_cnpj(p_company_id) then
    raise exception 'invalid_company_id';
  end if;
  insert into public.verification_requests (user_id, kind, legal_name, company_id, description, links, status, requested_at)
  values (v_uid, p_kind, v_name,
          case when p_kind = 'company' then upper(regexp_replace(p_company_id, '[^A-Za-z0-9]', '', 'g')) end,
          v_desc, v_links, 'pending', private.clock());
end
$$;

create function public.cancel_verification_request() returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  delete from public.verification_requests v where v.user_id = v_uid and v.status = 'pending';
end
$$;

-- Data rights ---------------------------------------------------------------------
-- Recent: the current session signed in with the password within ten minutes,
-- and holds the second factor when the account has one.
create function public.login_is_recent() returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
           select 1 from jsonb_array_elements(case when jsonb_typeof(auth.jwt() -> 'amr') = 'array'
                                                   then auth.jwt() -> 'amr' else '[]'::jsonb end) a
            where a ->> 'method' = 'password'
              and (a ->> 'timestamp') ~ '^[0-9]{1,12}$'
              and to_timestamp((a ->> 'timestamp')::bigint) >= private.clock() - interval '10 minutes')
     and (not private.has_verified_factor(private.require_user()) or auth.jwt() ->> 'aal' = 'aal2')
$$;

create function public.my_storage_paths() returns text[]
language sql stable security definer set search_path = ''
as $$
  select coalesce(array_agg(a.path order by a.created_at, a.path), '{}')
    from public.attachments a
   where a.uploader = private.require_user()
     and not exists (select 1 from public.report_evidence_objects e where e.path = a.path)
$$;

create function public.export_my_data() returns jsonb
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
begin
  return jsonb_build_object(
    'exported_at', private.clock(),
    'profile', (select jsonb_build_object('id', p.id, 'username', p.username, 'display_name', p.display_name,
                                          'status', p.status, 'personal_message', p.personal_message,
                                          'avatar_url', p.avatar_url, 'verified_kind', p.verified_kind,
                                          'created_at', p.created_at)
                  from public.profiles p where p.id = v_uid),
    'contacts', coalesce((select jsonb_agg(to_jsonb(c) order by c.username) from public.my_contacts() c), '[]'::jsonb),
    'blocks', coalesce((select jsonb_agg(jsonb_build_object('user_id', b.blocked, 'blocked_at', b.created_at))
                          from public.blocks b where b.blocker = v_uid), '[]'::jsonb),
    'groups', coalesce((select jsonb_agg(jsonb_build_object('conversation_id', c.id, 'name', c.name,
                                                            'description', c.description, 'role', m.role,
                                                            'is_creator', m.is_creator, 'joined_at', m.joined_at)
                                         order by m.joined_at)
                          from public.conversation_members m join public.conversations c on c.id = m.conversation_id
                         where m.user_id = v_uid and c.kind = 'group'), '[]'::jsonb),
    'messages_sent', coalesce((select jsonb_agg(jsonb_build_object('id', m.id, 'conversation_id', m.conversation_id,
                                                                   'body', m.body, 'created_at', m.created_at,
                                                                   'edited_at', m.edited_at, 'deleted_at', m.deleted_at,
                                                                   'forwarded', m.forwarded, 'reply_to_id', m.reply_to_id,
                                                                   'attachments', m.attachments)
                                                order by m.created_at)
                                 from public.messages m where m.sender_id = v_uid and not m.is_system), '[]'::jsonb),
    'reports_made', coalesce((select jsonb_agg(jsonb_build_object('id', r.id, 'reported_user', r.reported,
                                                                  'conversation_id', r.conversation_id,
                                                                  'reason', r.reason, 'details', r.details,
                                                                  'created_at', r.created_at) order by r.created_at)
                                from public.reports r where r.reporter = v_uid), '[]'::jsonb),
    'call_history', coalesce((select jsonb_agg(to_jsonb(h)) from public.my_call_history(1000000) h), '[]'::jsonb),
    'devices', coalesce((select jsonb_agg(to_jsonb(s)) from public.my_sessions() s), '[]'::jsonb),
    'legal_acceptances', coalesce((select jsonb_agg(jsonb_build_object('version', l.version, 'accepted_at', l.accepted_at)
                                                    order by l.accepted_at)
                                     from public.legal_acceptances l where l.user_id = v_uid), '[]'::jsonb),
    'verification_requests', coalesce((select jsonb_agg(jsonb_build_object('kind', v.kind, 'legal_name', v.legal_name,
                                                                           'status', v.status, 'requested_at', v.requested_at,
                                                                           'reviewed_at', v.reviewed_at) order by v.requested_at)
                                         from public.verification_requests v where v.user_id = v_uid), '[]'::jsonb)
  );
end
$$;

create function private.purge_access_log() returns void
language sql volatile security definer set search_path = ''
as $$
  delete from public.access_log l where l.at < private.clock() - interval '6 months'
$$;

create function public.delete_my_account(p_confirm text) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_group uuid;
begin
  if p_confirm is distinct from 'EXCLUIR' then
    raise exception 'confirmation_required';
  end if;
  if not public.login_is_recent() then
    raise exception 'recent_login_required';
  end if;
  insert into public.access_log (user_id, event, at)
  select v_uid, 'terms_accepted:' || l.version || '@' || l.accepted_at, private.clock()
    from public.legal_acceptances l where l.user_id = v_uid;
  insert into public.access_log (user_id, event, at) values (v_uid, 'account_deleted', private.clock());

  for v_group in
    select m.conversation_id from public.conversation_members m
      join public.conversations c on c.id = m.conversation_id
     where m.user_id = v_uid and c.kind = 'group'
  loop
    perform private.leave_group_as(v_group, v_uid, true);
  end loop;

  -- quotes of the removed messages read as deleted
  update public.messages m set reply_snippet = null
   where m.reply_sender_id = v_uid and m.reply_snippet is not null;
  delete from public.rate_events e where e.user_id = v_uid;
  delete from public.call_early_ends e where e.user_id = v_uid;
  -- the profile and everything hanging on it (messages, attachments, contacts,
  -- blocks, devices, call records) go with the auth user
  delete from auth.users u where u.id = v_uid;
  perform private.purge_access_log();
end
$$;

-- Operators (service role only) -----------------------------------------------------
create function private.require_operator() returns void
language plpgsql stable security definer set search_path = ''
as $$
begin
  if auth.uid() is not null and auth.role() is distinct from 'service_role' then
    raise exception 'operator_only';
  end if;
end
$$;

create function public.operator_suspend_account(p_user uuid, p_reason text default null) returns void
language plpgsql volatile security definer set search_path = ''
as $$
begin
  perform private.require_operator();
  if not exists (select 1 from public.profiles p where p.id = p_user) then
    raise exception 'no_such_user';
  end if;
  update public.suspensions s set reason = nullif(btrim(coalesce(p_reason, '')), '')
   where s.user_id = p_user and s.lifted_at is null;
  if not found then
    insert into public.suspensions (user_id, reason, created_at)
    values (p_user, nullif(btrim(coalesce(p_reason, '')), ''), private.clock());
  end if;
end
$$;

create function public.operator_lift_suspension(p_user uuid) returns void
language plpgsql volatile security definer set search_path = ''
as $$
begin
  perform private.require_operator();
  update public.suspensions s set lifted_at = private.clock() where s.user_id = p_user and s.lifted_at is null;
end
$$;

-- Approve (with the badge kind, by default the one asked for) or reject a
-- pending request; "revoke" takes a granted badge away.
create function public.operator_decide_verification(
  p_request uuid, p_decision text, p_badge text default null, p_note text default null
) returns void
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_req public.verification_requests;
begin
  perform private.require_operator();
  select * into v_req from public.verification_requests v where v.id = p_request for update;
  if v_req.id is null then
    raise exception 'no_such_request';
  end if;
  if p_decision = 'approve' and v_req.status = 'pending' then
    if coalesce(p_badge, v_req.kind) not in ('person', 'company') then
      raise exception 'invalid_kind';
    end if;
    update public.verification_requests v set status = 'approved', reviewed_at = private.clock(), decision_note = p_note
     where v.id = p_request;
    update public.profiles p set verified_kind = coalesce(p_badge, v_req.kind) where p.id = v_req.user_id;
  elsif p_decision = 'reject' and v_req.status = 'pending' then
    update public.verification_requests v set status = 'rejected', reviewed_at = private.clock(), decision_note = p_note
     where v.id = p_request;
  elsif p_decision = 'revoke' and v_req.status = 'approved' then
    update public.verification_requests v set status = 'revoked', reviewed_at = private.clock(), decision_note = p_note
     where v.id = p_request;
    update public.profiles p set verified_kind = null where p.id = v_req.user_id;
  else
    raise exception 'invalid_decision';
  end if;
end
$$;

-- Execution grants ---------------------------------------------------------------------
revoke execute on all functions in schema public from public, anon;
grant execute on all functions in schema public to authenticated, service_role;
grant execute on function public.username_available(text) to anon;
revoke execute on function public.operator_suspend_account(uuid, text), public.operator_lift_suspension(uuid),
  public.operator_decide_verification(uuid, text, text, text) from authenticated;
grant execute on function private.current_session(), private.reserved_usernames(), private.legal_version()
  to anon, authenticated, service_role;
