-- Files queued for removal when their owners go, the clean-up batch, the access-record purge,
-- and the time-outs of the long data-rights procedures.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);

create function pg_temp.put(p_bucket text, p_name text, p_owner text) returns void language sql as $$
  insert into storage.objects (bucket_id, name, owner, metadata) values (p_bucket, p_name, pg_temp.uid(p_owner), '{}')
$$;
create function pg_temp.queued() returns text[] language sql as $$
  select coalesce(array_agg(bucket_id || ':' || name order by bucket_id, name), '{}') from private.file_trash
$$;
create function pg_temp.attach(p_owner text, p_file text, p_status text) returns text language sql as $$
  insert into public.attachments (uploader, conversation_id, name, mime, declared_size, stored_size, kind, path, status)
  values (pg_temp.uid(p_owner), pg_temp.uid('dm'), p_file, 'text/plain', 3, 3, 'file',
          pg_temp.var(p_owner) || '/' || pg_temp.var('dm') || '/' || p_file, p_status)
  returning path
$$;
delete from private.file_trash;

-- deleted for everyone: queued, unless it is report evidence
select pg_temp.setvar('p1', pg_temp.attach('ana', 'a1.txt', 'used'));
select pg_temp.setvar('p2', pg_temp.attach('ana', 'a2.txt', 'used'));
select pg_temp.put('attachments', pg_temp.var('p1'), 'ana');
select pg_temp.put('attachments', pg_temp.var('p2'), 'ana');
insert into public.reports (id, reporter, reported, reason) values ('eeeeeeee-0000-4000-8000-0000000000aa', pg_temp.uid('bea'), pg_temp.uid('ana'), 'spam');
insert into public.report_evidence_objects (report_id, path) values ('eeeeeeee-0000-4000-8000-0000000000aa', pg_temp.var('p2'));
update public.attachments set status = 'deleted' where path in (pg_temp.var('p1'), pg_temp.var('p2'));
select is(pg_temp.queued(), array['attachments:' || pg_temp.var('p1')], 'a file deleted for everyone is queued, evidence is not');

-- the batch: only the service role, objects already gone leave the queue
select throws_ok($$ select pg_temp.run_as('ana', 'select * from storage_cleanup_batch(10)') $$, '42501', null, 'not for users');
select is((select array_agg(b.name) from public.storage_cleanup_batch(10) b), array[pg_temp.var('p1')], 'the batch lists it');
delete from storage.objects where name = pg_temp.var('p1');
select is((select count(*)::int from public.storage_cleanup_batch(10)), 0, 'a removed object leaves the batch');
select is(pg_temp.queued(), '{}'::text[], 'and the queue');

-- a removed account: its pictures and its attachments, not the evidence
select pg_temp.setvar('p3', pg_temp.attach('ana', 'a3.txt', 'used'));
select pg_temp.put('attachments', pg_temp.var('p3'), 'ana');
select pg_temp.put('avatars', pg_temp.var('ana') || '/avatar_1.png', 'ana');
select pg_temp.put('avatars', pg_temp.var('bea') || '/avatar_2.png', 'bea');
select lives_ok($$ select pg_temp.run_as('ana', 'select delete_my_account(''EXCLUIR'')') $$, 'account removed');
select is(pg_temp.queued(),
          array['attachments:' || pg_temp.var('p3'), 'avatars:' || pg_temp.var('ana') || '/avatar_1.png'],
          'its files are queued; the evidence and the other person''s picture are not');

-- a removed group: its picture
select from pg_temp.befriend('bea', 'caio');
select pg_temp.setvar('g', pg_temp.val_as('bea', 'select create_group(''Passageiro'', array[{caio}]::uuid[])'));
select pg_temp.put('group-avatars', pg_temp.var('g') || '/avatar_3.png', 'bea');
delete from private.file_trash;
select pg_temp.run_as('caio', 'select leave_group({g})');
select is(pg_temp.queued(), '{}'::text[], 'a member leaving takes nothing');
select pg_temp.run_as('bea', 'select leave_group({g})');
select is(pg_temp.queued(), array['group-avatars:' || pg_temp.var('g') || '/avatar_3.png'], 'the last member left: its picture is queued');

-- access records: six months
insert into public.access_log (user_id, event, at)
values (pg_temp.uid('bea'), 'old', private.clock() - interval '6 months 1 day'),
       (pg_temp.uid('bea'), 'recent', private.clock() - interval '5 months');
select private.purge_access_log();
select is((select array_agg(event order by event) from public.access_log where user_id = pg_temp.uid('bea') and event in ('old', 'recent')),
          array['recent'], 'older than six months purged');

-- the long procedures carry their own time-out
select ok('statement_timeout=10min' = any (proconfig), proname::text) from pg_proc
 where oid in ('public.export_my_data()'::regprocedure, 'public.delete_my_account(text)'::regprocedure);

select * from finish();
