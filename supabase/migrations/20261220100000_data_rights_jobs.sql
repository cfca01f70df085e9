-- Stored files whose owner is gone (a removed account, a removed group, a
-- message deleted for everyone) are queued here when their rows go, and
-- removed by the storage clean-up: the local service (told at once on the
-- "storage_cleanup" channel, and on a timer), or the "storage-cleanup"
-- function on a hosted project's schedule. Both take their work from
-- storage_cleanup_batch. Objects held as report evidence are kept.

create table private.file_trash (
  bucket_id text not null,
  name text not null,
  queued_at timestamptz not null default now(),
  primary key (bucket_id, name)
);
alter table private.file_trash enable row level security;
revoke all on private.file_trash from public, anon, authenticated, service_role;

create function private.trash_attachment_rows() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  insert into private.file_trash (bucket_id, name)
  select 'attachments', g.path from gone g
    join storage.objects o on o.bucket_id = 'attachments' and o.name = g.path
   where not exists (select 1 from public.report_evidence_objects e where e.path = g.path)
  on conflict do nothing;
  perform pg_notify('storage_cleanup', '');
  return null;
end
$$;
create trigger attachments_trash_deleted after delete on public.attachments
  referencing old table as gone for each statement execute function private.trash_attachment_rows();

-- "Apagar para todos": the row stays (it counts nothing any more), its object goes.
create function private.trash_deleted_attachment() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  if not exists (select 1 from public.report_evidence_objects e where e.path = new.path) then
    insert into private.file_trash (bucket_id, name) values ('attachments', new.path) on conflict do nothing;
    perform pg_notify('storage_cleanup', '');
  end if;
  return null;
end
$$;
create trigger attachments_trash_status after update of status on public.attachments
  for each row when (new.status = 'deleted' and old.status is distinct from 'deleted')
  execute function private.trash_deleted_attachment();

-- A removed profile takes its pictures and anything else under its folders.
create function private.trash_profile_files() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  insert into private.file_trash (bucket_id, name)
  select o.bucket_id, o.name
    from gone g
    join storage.objects o on o.bucket_id in ('avatars', 'attachments') and o.name like g.id::text || '/%'
   where not exists (select 1 from public.report_evidence_objects e where e.path = o.name and o.bucket_id = 'attachments')
  on conflict do nothing;
  perform pg_notify('storage_cleanup', '');
  return null;
end
$$;
create trigger profiles_trash_files after delete on public.profiles
  referencing old table as gone for each statement execute function private.trash_profile_files();

create function private.trash_group_files() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  insert into private.file_trash (bucket_id, name)
  select o.bucket_id, o.name
    from gone g
    join storage.objects o on o.bucket_id = 'group-avatars' and o.name like g.id::text || '/%'
   where g.kind = 'group'
  on conflict do nothing;
  perform pg_notify('storage_cleanup', '');
  return null;
end
$$;
create trigger conversations_trash_files after delete on public.conversations
  referencing old table as gone for each statement execute function private.trash_group_files();

-- Files queued before this clean-up existed: attachments deleted for everyone,
-- and folders of accounts and groups that are gone.
insert into private.file_trash (bucket_id, name)
select 'attachments', a.path from public.attachments a
 where a.status = 'deleted'
   and not exists (select 1 from public.report_evidence_objects e where e.path = a.path)
union
select o.bucket_id, o.name from storage.objects o
 where o.bucket_id in ('avatars', 'attachments')
   and not exists (select 1 from public.profiles p where p.id::text = split_part(o.name, '/', 1))
   and not exists (select 1 from public.attachments a where a.path = o.name)
   and not exists (select 1 from public.report_evidence_objects e where e.path = o.name)
union
select o.bucket_id, o.name from storage.objects o
 where o.bucket_id = 'group-avatars'
   and not exists (select 1 from public.conversations c where c.id::text = split_part(o.name, '/', 1))
on conflict do nothing;

-- The next objects to remove (oldest first). Entries whose object is already
-- gone leave the queue here; the others stay until their object is removed,
-- so a clean-up that stops half-way loses nothing.
create function public.storage_cleanup_batch(p_limit integer default 500)
returns table (bucket_id text, name text)
language plpgsql volatile security definer set search_path = ''
as $$
begin
  if auth.role() is distinct from 'service_role' and auth.uid() is not null then
    raise exception 'operator_only';
  end if;
  delete from private.file_trash t
   where not exists (select 1 from storage.objects o where o.bucket_id = t.bucket_id and o.name = t.name);
  return query
  select t.bucket_id, t.name from private.file_trash t
   order by t.queued_at, t.bucket_id, t.name
   limit greatest(1, least(coalesce(p_limit, 500), 1000));
end
$$;
revoke execute on function public.storage_cleanup_batch(integer) from public, anon, authenticated;
grant execute on function public.storage_cleanup_batch(integer) to service_role;
revoke execute on function private.trash_attachment_rows(), private.trash_deleted_attachment(),
  private.trash_profile_files(), private.trash_group_files() from public, anon, authenticated, service_role;

-- Access records are kept six months, then purged every day (the local
-- service runs the same purge on its own timer).
do $$
begin
  if exists (select 1 from pg_extension where extname = 'pg_cron') then
    perform cron.schedule('purge-access-log', '17 3 * * *', 'select private.purge_access_log()');
  end if;
end
$$;

-- The export and the removal of a heavy account outlast the per-role
-- statement time-out of the REST API; these two get their own.
alter function public.export_my_data() set statement_timeout = '10min';
alter function public.delete_my_account(text) set statement_timeout = '10min';
