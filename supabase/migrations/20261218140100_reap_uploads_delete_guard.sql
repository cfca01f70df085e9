-- Hosted storage refuses direct deletes of objects unless the transaction says it means
-- them: the removal of stale upload tickets says so.
create or replace function private.reap_stale_uploads()
returns table (bucket_id text, name text, version text)
language plpgsql volatile security definer set search_path = ''
as $$
begin
  perform set_config('storage.allow_delete_query', 'true', true);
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
revoke execute on function private.reap_stale_uploads() from public, anon, authenticated, service_role;
