-- Upload tickets hold their declared size: the quota counts tickets still
-- pending (for the hour they may be used), an upload may not exceed its
-- ticket, and tickets never finalised are removed with their objects.

create function private.upload_ticket_lifetime() returns interval
language sql stable set search_path = ''
as $$ select interval '1 hour' $$;

-- Bytes a user holds or has asked to send; p_except leaves one ticket out
-- (the one being finalised, counted by its stored size instead).
create function private.used_bytes(p_user uuid, p_except uuid) returns bigint
language sql stable security definer set search_path = ''
as $$
  select coalesce(sum(case when a.status = 'pending' then a.declared_size else a.stored_size end), 0)::bigint
    from public.attachments a
   where a.uploader = p_user and a.id is distinct from p_except
     and (a.status in ('ok', 'used')
          or (a.status = 'pending' and a.created_at > private.clock() - private.upload_ticket_lifetime()))
$$;

create or replace function private.used_bytes(p_user uuid) returns bigint
language sql stable security definer set search_path = ''
as $$ select private.used_bytes(p_user, null) $$;

create or replace function public.finalize_upload(p_attachment uuid) returns text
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
  elsif private.used_bytes(v_uid, p_attachment) + v_size > private.quota_bytes() then
    v_answer := 'quota_exceeded';
  else
    update public.attachments a set status = 'ok', stored_size = v_size where a.id = p_attachment;
    return 'ok';
  end if;
  update public.attachments a set status = 'refused' where a.id = p_attachment;
  return v_answer;
end
$$;

-- An attachment's object may not be larger than its ticket declared. The
-- object's size is known once its metadata is written, whoever writes it.
create function private.objects_within_ticket() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_declared bigint;
begin
  if new.bucket_id = 'attachments' and (new.metadata ->> 'size') ~ '^[0-9]{1,18}$' then
    select a.declared_size into v_declared from public.attachments a where a.path = new.name;
    if v_declared is not null and (new.metadata ->> 'size')::bigint > v_declared then
      raise exception using errcode = '54000', message = 'The object exceeded the size its upload declared';
    end if;
  end if;
  return new;
end
$$;
create trigger objects_within_ticket before insert or update of metadata on storage.objects
  for each row execute function private.objects_within_ticket();

-- Tickets not finalised within their lifetime go, with their objects; returns
-- the objects removed so the storage service deletes their bytes. Run by the
-- local service on a timer, and by pg_cron where the project has it.
create function private.reap_stale_uploads()
returns table (bucket_id text, name text, version text)
language plpgsql volatile security definer set search_path = ''
as $$
begin
  return query
  with stale as (
    delete from public.attachments a
     where a.status in ('pending', 'refused') and a.message_id is null
       and a.created_at <= private.clock() - private.upload_ticket_lifetime()
       and not exists (select 1 from public.report_evidence_objects e where e.path = a.path)
    returning a.path
  )
  delete from storage.objects o using stale
   where o.bucket_id = 'attachments' and o.name = stale.path
  returning o.bucket_id, o.name, o.version;
end
$$;

revoke execute on function private.used_bytes(uuid, uuid), private.upload_ticket_lifetime(),
  private.objects_within_ticket(), private.reap_stale_uploads() from public, anon, authenticated, service_role;

do $$
begin
  if exists (select 1 from pg_extension where extname = 'pg_cron') then
    perform cron.schedule('reap-stale-uploads', '*/10 * * * *', 'select private.reap_stale_uploads()');
  end if;
end
$$;
