-- Attachments (tickets, finalisation, quota), the three buckets and their
-- object rules, the change feeds and the private rooms.

create function private.blocked_extensions() returns text[]
language sql immutable
as $$
  select array['exe', 'bat', 'cmd', 'com', 'msi', 'scr', 'ps1', 'vbs', 'vbe', 'js', 'jse', 'wsf', 'lnk', 'jar',
               'reg', 'hta', 'dll',
               'pif', 'cpl', 'msc', 'scf', 'url', 'appref-ms', 'settingcontent-ms', 'chm', 'hlp', 'wsh', 'wsc',
               'psm1', 'psd1', 'ps1xml', 'ps2', 'msh', 'msp', 'mst', 'inf', 'sct', 'vb', 'gadget', 'application',
               'appx', 'appxbundle', 'msix', 'msixbundle', 'iso', 'img', 'vhd', 'vhdx',
               'docm', 'dotm', 'xlsm', 'xltm', 'xlam', 'pptm', 'potm', 'ppam', 'sldm',
               'sh', 'bash', 'zsh', 'csh', 'ksh', 'run', 'bin', 'desktop', 'appimage', 'command', 'pl', 'py', 'pyw']
$$;

-- The extension a file system would see: trailing dots and blanks dropped.
create function private.file_extension(p_name text) returns text
language sql immutable
as $$
  select case when position('.' in n) > 0 then lower(regexp_replace(n, '^.*\.', '')) else '' end
    from (select regexp_replace(coalesce(p_name, ''), '[\s.]+$', '') as n) x
$$;

create function private.kind_for(p_ext text) returns text
language sql immutable
as $$
  select case
    when p_ext in ('png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp') then 'image'
    when p_ext in ('mp4', 'mkv', 'mov', 'avi', 'webm', 'wmv') then 'video'
    when p_ext in ('mp3', 'wav', 'ogg', 'm4a', 'flac', 'aac', 'opus') then 'audio'
    else 'file' end
$$;

create function private.used_bytes(p_user uuid) returns bigint
language sql stable security definer set search_path = ''
as $$
  select coalesce(sum(a.stored_size), 0)::bigint from public.attachments a
   where a.uploader = p_user and a.status in ('ok', 'used')
$$;

create function public.attachment_limits()
returns table (max_file_bytes bigint, quota_bytes bigint, used_bytes bigint)
language sql stable security definer set search_path = ''
as $$
  select private.max_file_bytes(), private.quota_bytes(), private.used_bytes(private.require_user())
$$;

create function public.request_upload(p_conversation uuid, p_name text, p_size bigint, p_mime text)
returns table (attachment_id text, storage_path text)
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_name text := left(btrim(coalesce(p_name, '')), 255);
  v_ext text;
  v_mime text := lower(btrim(coalesce(p_mime, '')));
  v_id uuid := gen_random_uuid();
  v_path text;
begin
  perform private.check_can_post(p_conversation, v_uid);
  if v_name = '' then
    v_name := 'arquivo';
  end if;
  v_ext := private.file_extension(v_name);
  if v_ext = any (private.blocked_extensions()) then
    raise exception 'file_type_blocked';
  end if;
  if p_size is null or p_size < 0 then
    raise exception 'invalid_file';
  end if;
  if p_size > private.max_file_bytes() then
    raise exception 'file_too_large';
  end if;
  if private.used_bytes(v_uid) + p_size > private.quota_bytes() then
    raise exception 'quota_exceeded';
  end if;
  perform private.rate_limit(v_uid, 'request_upload', 60, interval '1 hour');
  if v_mime !~ '^[a-z0-9][a-z0-9!#$&^_.+-]{0,63}/[a-z0-9][a-z0-9!#$&^_.+-]{0,126}$' then
    v_mime := 'application/octet-stream';
  end if;
  -- never the raw file name in the path
  v_path := v_uid::text || '/' || p_conversation::text || '/' || v_id::text
            || case when v_ext ~ '^[a-z0-9]{1,10}$' then '.' || v_ext else '' end;
  insert into public.attachments (id, uploader, conversation_id, name, mime, declared_size, kind, path, status, created_at)
  values (v_id, v_uid, p_conversation, v_name, v_mime, p_size, private.kind_for(v_ext), v_path, 'pending', private.clock());
  return query select v_id::text, v_path;
end
$$;

-- Refusals are answered as values, so the client removes the object it sent.
create function public.finalize_upload(p_attachment uuid) returns text
language plpgsql volatile security definer set search_path = ''
as $$
declare
  v_uid uuid := private.require_user();
  v_att public.attachments;
  v_obj record;
  v_size bigint;
  v_mime text;
  v_answer text;
begin
  select * into v_att from public.attachments a where a.id = p_attachment and a.uploader = v_uid for update;
  if v_att.id is null then
    raise exception 'no_such_upload';
  end if;
  if v_att.status in ('ok', 'used') then
    return 'ok';
  end if;
  if v_att.status <> 'pending' then
    return 'invalid_file';
  end if;
  select o.metadata into v_obj from storage.objects o where o.bucket_id = 'attachments' and o.name = v_att.path;
  if not found then
    return 'upload_missing';
  end if;
  v_size := case when (v_obj.metadata ->> 'size') ~ '^[0-9]{1,18}$' then (v_obj.metadata ->> 'size')::bigint end;
  v_mime := lower(coalesce(v_obj.metadata ->> 'mimetype', ''));
  if v_size is not null and v_size > private.max_file_bytes() then
    v_answer := 'file_too_large';
  elsif v_size is null or v_size <> v_att.declared_size or v_mime <> v_att.mime then
    v_answer := 'invalid_file';
  elsif private.used_bytes(v_uid) + v_size > private.quota_bytes() then
    v_answer := 'quota_exceeded';
  else
    update public.attachments a set status = 'ok', stored_size = v_size where a.id = p_attachment;
    return 'ok';
  end if;
  update public.attachments a set status = 'refused' where a.id = p_attachment;
  return v_answer;
end
$$;

-- Object rules ------------------------------------------------------------------
create function private.can_upload_attachment(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.attachments a
     where a.path = p_name and a.status = 'pending' and a.uploader = private.active_user()
       and private.is_member(a.conversation_id, a.uploader))
$$;

-- The uploader, and members who can read the message carrying the file.
create function private.can_read_attachment(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.attachments a
     where a.path = p_name
       and (a.uploader = private.active_user()
            or (a.status = 'used' and a.message_id is not null
                and private.can_read_message(a.message_id, private.active_user()))))
$$;

create function private.can_delete_attachment(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (select 1 from public.attachments a where a.path = p_name and a.uploader = private.active_user())
     and not exists (select 1 from public.report_evidence_objects e where e.path = p_name)
$$;

create function private.is_group_admin_folder(p_folder text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select private.is_uuid(p_folder) and exists (
    select 1 from public.conversation_members m join public.conversations c on c.id = m.conversation_id
     where c.kind = 'group' and m.conversation_id = p_folder::uuid
       and m.user_id = private.active_user() and m.role = 'admin')
$$;

grant execute on function private.can_upload_attachment(text), private.can_read_attachment(text),
  private.can_delete_attachment(text), private.is_group_admin_folder(text), private.can_read_message(uuid, uuid)
  to anon, authenticated, service_role;

insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values ('attachments', 'attachments', false, 15728640, null),
       ('avatars', 'avatars', true, 2097152, array['image/png']),
       ('group-avatars', 'group-avatars', true, 2097152, array['image/png'])
on conflict (id) do update
  set public = excluded.public, file_size_limit = excluded.file_size_limit,
      allowed_mime_types = excluded.allowed_mime_types;

create policy attachments_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'attachments' and private.can_upload_attachment(name));
create policy attachments_read on storage.objects for select to authenticated
  using (bucket_id = 'attachments' and private.can_read_attachment(name));
create policy attachments_remove on storage.objects for delete to authenticated
  using (bucket_id = 'attachments' and private.can_delete_attachment(name));

create policy avatars_own_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and (storage.foldername(name))[1] = (select private.active_user())::text);
create policy avatars_own_read on storage.objects for select to authenticated
  using (bucket_id = 'avatars' and (storage.foldername(name))[1] = (select private.active_user())::text);
create policy avatars_own_remove on storage.objects for delete to authenticated
  using (bucket_id = 'avatars' and (storage.foldername(name))[1] = (select private.active_user())::text);

create policy group_avatars_admin_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'group-avatars' and private.is_group_admin_folder((storage.foldername(name))[1]));
create policy group_avatars_admin_read on storage.objects for select to authenticated
  using (bucket_id = 'group-avatars' and private.is_group_admin_folder((storage.foldername(name))[1]));
create policy group_avatars_admin_remove on storage.objects for delete to authenticated
  using (bucket_id = 'group-avatars' and private.is_group_admin_folder((storage.foldername(name))[1]));

-- Change feeds ---------------------------------------------------------------------
-- Full old rows, so updates and deletions carry what row rules need.
alter table public.messages replica identity full;
alter table public.contacts replica identity full;
alter table public.calls replica identity full;
alter table public.call_participants replica identity full;
do $$
declare
  t text;
begin
  foreach t in array array['messages', 'contacts', 'calls', 'call_participants'] loop
    if not exists (select 1 from pg_publication_tables p
                    where p.pubname = 'supabase_realtime' and p.schemaname = 'public' and p.tablename = t) then
      execute format('alter publication supabase_realtime add table public.%I', t);
    end if;
  end loop;
end
$$;

-- Private rooms ------------------------------------------------------------------
-- "conv:<id>": the two people of a direct conversation while they are
-- contacts and neither blocked the other. "call:<group id>": members of the
-- group who are live participants of its running call.
create function private.can_join_topic(p_topic text) returns boolean
language plpgsql stable security definer set search_path = ''
as $$
declare
  v_uid uuid := private.active_user();
  v_id text;
  v_conv public.conversations;
begin
  if v_uid is null or p_topic is null then
    return false;
  end if;
  if p_topic like 'conv:%' then
    v_id := substr(p_topic, 6);
    if not private.is_uuid(v_id) then
      return false;
    end if;
    select * into v_conv from public.conversations c where c.id = v_id::uuid and c.kind = 'direct';
    return v_conv.id is not null
       and v_uid in (v_conv.user_low, v_conv.user_high)
       and private.is_member(v_conv.id, v_uid)
       and private.are_contacts(v_conv.user_low, v_conv.user_high)
       and not private.is_blocked_pair(v_conv.user_low, v_conv.user_high);
  elsif p_topic like 'call:%' then
    v_id := substr(p_topic, 6);
    if not private.is_uuid(v_id) then
      return false;
    end if;
    return exists (
      select 1 from public.calls c
        join public.call_participants cp on cp.call_id = c.id and cp.user_id = v_uid
       where c.conversation_id = v_id::uuid and c.kind = 'group' and c.ended_at is null
         and cp.left_at is null and cp.last_seen >= private.clock() - private.call_stale_after()
         and private.is_member(c.conversation_id, v_uid));
  end if;
  return false;
end
$$;
grant execute on function private.can_join_topic(text), private.is_member(uuid, uuid), private.are_contacts(uuid, uuid)
  to anon, authenticated, service_role;

create policy private_rooms_receive on realtime.messages for select to authenticated
  using (private.can_join_topic((select realtime.topic())));
create policy private_rooms_send on realtime.messages for insert to authenticated
  with check (private.can_join_topic((select realtime.topic())));
