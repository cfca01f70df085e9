-- An upload needs the conversation to be writable for the uploader at upload
-- time too (a block or a removal after the ticket was issued closes it).
create or replace function private.can_upload_attachment(p_name text) returns boolean
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := private.active_user();
  v_conversation uuid;
begin
  select a.conversation_id into v_conversation from public.attachments a
   where a.path = p_name and a.status = 'pending' and a.uploader = v_uid;
  if v_conversation is null then
    return false;
  end if;
  perform private.check_can_post(v_conversation, v_uid);
  return true;
exception when raise_exception then
  return false;
end
$$;

-- The auth service keeps refreshed_at as a UTC timestamp without zone.
create or replace function public.my_sessions()
returns table (session_id text, device_name text, platform text, app_version text,
               created_at timestamptz, last_seen timestamptz, is_current boolean)
language sql stable security definer set search_path = ''
as $$
  select s.id::text, d.device_name, d.platform, d.app_version,
         coalesce(d.created_at, s.created_at, private.clock()),
         greatest(coalesce(d.last_seen, s.created_at, private.clock()), s.refreshed_at at time zone 'UTC', s.updated_at),
         s.id = private.current_session()
    from auth.sessions s
    left join public.devices d on d.session_id = s.id and d.user_id = s.user_id
   where s.user_id = private.require_user()
     and (s.not_after is null or s.not_after > private.clock())
   order by (s.id = private.current_session()) desc,
            greatest(coalesce(d.last_seen, s.created_at), s.refreshed_at at time zone 'UTC', s.updated_at) desc nulls last
$$;
