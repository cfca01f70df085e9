-- Upload tickets, finalisation, attachment messages, quota, and the object rules of the three buckets.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);
select pg_temp.befriend('ana', 'caio');
select pg_temp.setvar('g', pg_temp.val_as('ana', $$ select create_group('Grupo', array[{bea}, {caio}]::uuid[]) $$));

-- refusals at the ticket
select throws_ok(format($$ select pg_temp.run_as('ana', %L) $$, format('select * from request_upload({dm}, %L, %s, %L)', n, s, 'application/octet-stream')), 'P0001', code, n || ' ' || s)
  from (values ('setup.exe', 10, 'file_type_blocked'),
               ('SETUP.EXE', 10, 'file_type_blocked'),
               ('setup.exe.', 10, 'file_type_blocked'),
               ('setup.exe . ', 10, 'file_type_blocked'),
               ('atalho.lnk', 10, 'file_type_blocked'),
               ('script.ps1', 10, 'file_type_blocked'),
               ('instalar.sh', 10, 'file_type_blocked'),
               ('planilha.xlsm', 10, 'file_type_blocked'),
               ('grande.zip', 15728641, 'file_too_large'),
               ('negativo.bin2', -1, 'invalid_file')) v(n, s, code);
select throws_ok($$ select pg_temp.run_as('caio', 'select * from request_upload({dm}, ''a.png'', 10, ''image/png'')') $$, 'P0001', 'not_member', 'stranger');
insert into attachments (uploader, conversation_id, name, mime, declared_size, stored_size, kind, path, status)
values (pg_temp.uid('ana'), pg_temp.uid('dm'), 'velho.bin', 'application/octet-stream', 1073741000, 1073741000, 'file', 'x/old', 'used');
select throws_ok($$ select pg_temp.run_as('ana', 'select * from request_upload({dm}, ''a.png'', 1000, ''image/png'')') $$, 'P0001', 'quota_exceeded', 'quota');
select is(pg_temp.as_user('ana', 'select * from attachment_limits()'),
          '[{"used_bytes":1073741000,"quota_bytes":1073741824,"max_file_bytes":15728640}]', 'attachment_limits');
delete from attachments where path = 'x/old';

-- a ticket, the upload at its path, finalisation
select lives_ok($$ select pg_temp.run_as('ana', 'select * from request_upload({dm}, ''foto de férias.PNG'', 1234, ''image/png'')') $$, 'ticket');
select pg_temp.setvar('t1', (select id::text from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'foto de férias.PNG'));
select pg_temp.setvar('p1', (select path from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'foto de férias.PNG'));
select is(pg_temp.var('p1'), pg_temp.var('ana') || '/' || pg_temp.var('dm') || '/' || pg_temp.var('t1') || '.png', 'path never carries the raw name');
select is((select kind from attachments where id = pg_temp.uid('t1')), 'image', 'kind decided by the server');
select is(pg_temp.val_as('ana', 'select finalize_upload({t1})'), 'upload_missing', 'nothing uploaded yet');

select throws_ok($$ select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {ana} || ''/elsewhere.png'', {ana}, ''{}'')') $$,
                 '42501', null, 'no upload outside a ticket path');
select throws_ok($$ select pg_temp.run_as('bea', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p1}, {bea}, ''{}'')') $$,
                 '42501', null, 'no upload at another person''s ticket');
select lives_ok($$ select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner, owner_id, metadata) values (''attachments'', {p1}, {ana}, {ana}, ''{"size": 999, "mimetype": "image/png"}'')') $$,
                'upload at the ticket path');
select is(pg_temp.val_as('ana', 'select finalize_upload({t1})'), 'invalid_file', 'stored size differs from the declaration');
select throws_ok($$ select pg_temp.run_as('bea', 'select finalize_upload({t1})') $$, 'P0001', 'no_such_upload', 'someone else''s ticket');

select pg_temp.run_as('ana', 'select * from request_upload({dm}, ''doc.pdf'', 2000, ''application/pdf'')');
select pg_temp.setvar('t2', (select id::text from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'doc.pdf'));
select pg_temp.setvar('p2', (select path from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'doc.pdf'));
select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p2}, {ana}, ''{"size": 2000, "mimetype": "application/pdf"}'')');
select is(pg_temp.val_as('ana', 'select finalize_upload({t2})'), 'ok', 'finalised');
select is(pg_temp.val_as('ana', 'select finalize_upload({t2})'), 'ok', 'finalising twice is fine');
select is(pg_temp.val_as('ana', 'select used_bytes from attachment_limits()'), '2000', 'counted');

-- sending it
select throws_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, '''', p_attachment_ids => array[{t1}]::uuid[])') $$, 'P0001', 'attachment_invalid', 'a refused upload');
select throws_ok($$ select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, '''', p_attachment_ids => array[{t2}]::uuid[])') $$, 'P0001', 'attachment_invalid', 'someone else''s upload');
select throws_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {g}, '''', p_attachment_ids => array[{t2}]::uuid[])') $$, 'P0001', 'attachment_invalid', 'an upload for another conversation');
select pg_temp.setvar('m', 'aaaaaaaa-0000-4000-8000-000000000001');
select lives_ok($$ select pg_temp.run_as('ana', 'select send_message({m}, {dm}, '''', p_attachment_ids => array[{t2}]::uuid[])') $$, 'attachment-only message');
select is((select attachments from messages where id = pg_temp.uid('m')),
          jsonb_build_array(jsonb_build_object('id', pg_temp.var('t2'), 'name', 'doc.pdf', 'size', 2000, 'kind', 'file',
                                               'path', pg_temp.var('p2'), 'mime', 'application/pdf')), 'attachments JSON built by the server');
select throws_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''de novo'', p_attachment_ids => array[{t2}]::uuid[])') $$, 'P0001', 'attachment_invalid', 'used once only');
select is(pg_temp.val_as('bea', 'select last_attachment_kind from my_chat_summaries() where conversation_id = {dm}'), 'file', 'summary attachment kind');

-- reading the object: uploader and members who see the message; nobody else
select is(pg_temp.count_as('bea', 'select * from storage.objects where name = {p2}'), 1::bigint, 'the other person reads the object');
select is(pg_temp.count_as('caio', 'select * from storage.objects where name = {p2}'), 0::bigint, 'a stranger does not');
select is(pg_temp.count_as('bea', 'select * from storage.objects where name = {p1}'), 0::bigint, 'an object not sent is the uploader''s alone');
select is(pg_temp.count_as('bea', 'delete from storage.objects where name = {p2}'), 0::bigint, 'only the uploader removes it');
select pg_temp.run_as('bea', 'select delete_message_for_me({m})');
select is(pg_temp.count_as('bea', 'select * from storage.objects where name = {p2}'), 0::bigint, 'not after deleting the message for oneself');

-- delete for all frees the quota
select lives_ok($$ select pg_temp.run_as('ana', 'select delete_message_for_all({m})') $$, 'delete for all');
select is(pg_temp.val_as('ana', 'select used_bytes from attachment_limits()'), '0', 'space released');
select is(pg_temp.as_user('ana', 'select x from unnest(my_storage_paths()) x order by x'),
          (select jsonb_agg(jsonb_build_object('x', x) order by x) from unnest(array[pg_temp.var('p1'), pg_temp.var('p2')]) x), 'my_storage_paths lists every object path');
select is(pg_temp.count_as('ana', 'delete from storage.objects where name = {p2}'), 1::bigint, 'the uploader removes it');

-- a former group member loses the files of the group
select pg_temp.run_as('caio', 'select * from request_upload({g}, ''nota.txt'', 5, ''text/plain'')');
select pg_temp.setvar('p3', (select path from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'nota.txt'));
select pg_temp.setvar('t3', (select id::text from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'nota.txt'));
select pg_temp.run_as('caio', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p3}, {caio}, ''{"size": 5, "mimetype": "text/plain"}'')');
select is(pg_temp.val_as('caio', 'select finalize_upload({t3})'), 'ok', 'group upload finalised');
select pg_temp.run_as('caio', 'select send_message(gen_random_uuid(), {g}, ''veja'', p_attachment_ids => array[{t3}]::uuid[])');
select is(pg_temp.count_as('bea', 'select * from storage.objects where name = {p3}'), 1::bigint, 'a member reads it');
select pg_temp.run_as('ana', 'select remove_group_member({g}, {bea})');
select is(pg_temp.count_as('bea', 'select * from storage.objects where name = {p3}'), 0::bigint, 'a former member does not');

-- held as report evidence: kept
select pg_temp.run_as('ana', 'select report_user({caio}, {g}, ''spam'', '''', ''{}'')');
select is(pg_temp.count_as('caio', 'delete from storage.objects where name = {p3}'), 0::bigint, 'evidence objects stay');
select is(pg_temp.as_user('caio', 'select my_storage_paths() as p'), '[{"p":[]}]', 'and are not listed for removal');

-- a block after the ticket closes the upload
select pg_temp.run_as('ana', 'select * from request_upload({dm}, ''tarde.png'', 3, ''image/png'')');
select pg_temp.setvar('p4', (select path from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'tarde.png'));
insert into blocks (blocker, blocked) values (pg_temp.uid('bea'), pg_temp.uid('ana'));
select throws_ok($$ select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p4}, {ana}, ''{}'')') $$,
                 '42501', null, 'no upload into a conversation closed by a block');
delete from blocks;

-- avatars: own folder only
select lives_ok($$ select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner) values (''avatars'', {ana} || ''/avatar_1.png'', {ana})') $$, 'own avatar folder');
select throws_ok($$ select pg_temp.run_as('bea', 'insert into storage.objects (bucket_id, name, owner) values (''avatars'', {ana} || ''/avatar_2.png'', {bea})') $$, '42501', null, 'someone else''s folder');
select is(pg_temp.count_as('bea', 'delete from storage.objects where bucket_id = ''avatars'' and name like {ana} || ''/%''') , 0::bigint, 'nor remove there');
select is(pg_temp.count_as('ana', 'delete from storage.objects where bucket_id = ''avatars'' and name like {ana} || ''/%''') , 1::bigint, 'the owner removes it');

-- group pictures: administrators of that group only
select lives_ok($$ select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner) values (''group-avatars'', {g} || ''/avatar_1.png'', {ana})') $$, 'admin uploads the group picture');
select throws_ok($$ select pg_temp.run_as('caio', 'insert into storage.objects (bucket_id, name, owner) values (''group-avatars'', {g} || ''/avatar_2.png'', {caio})') $$, '42501', null, 'a plain member cannot');
select throws_ok($$ select pg_temp.run_as('caio', 'insert into storage.objects (bucket_id, name, owner) values (''group-avatars'', ''not-a-uuid/avatar_2.png'', {caio})') $$, '42501', null, 'a malformed folder is refused');
select is(pg_temp.count_as('caio', 'delete from storage.objects where bucket_id = ''group-avatars''') , 0::bigint, 'nor remove it');

-- an upload is held to its ticket; tickets never finalised go after an hour, with their objects
select pg_temp.setvar('used0', pg_temp.val_as('caio', 'select used_bytes from attachment_limits()'));
select pg_temp.run_as('caio', 'select * from request_upload({g}, ''pequeno.dat'', 100, ''application/octet-stream'')');
select pg_temp.setvar('p5', (select path from attachments where name = 'pequeno.dat'));
select is(pg_temp.val_as('caio', 'select used_bytes - {used0}::bigint from attachment_limits()'), '100', 'a pending ticket counts in the quota');
select throws_ok($$ select pg_temp.run_as('caio', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p5}, {caio}, ''{"size":15000000,"mimetype":"application/octet-stream"}'')') $$,
                 '54000', null, 'an object larger than its ticket is refused');
select lives_ok($$ select pg_temp.run_as('caio', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p5}, {caio}, ''{"size":100,"mimetype":"application/octet-stream"}'')') $$,
                'the declared size is taken');
select pg_temp.run_as('caio', 'select * from request_upload({g}, ''final.dat'', 7, ''application/octet-stream'')');
select pg_temp.setvar('t6', (select id::text from attachments where name = 'final.dat'));
select pg_temp.setvar('p6', (select path from attachments where name = 'final.dat'));
select pg_temp.run_as('caio', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {p6}, {caio}, ''{"size":7,"mimetype":"application/octet-stream"}'')');
select is(pg_temp.val_as('caio', 'select finalize_upload({t6})'), 'ok', 'finalised within the hour');
select is(pg_temp.val_as('caio', 'select used_bytes - {used0}::bigint from attachment_limits()'), '107', 'finalised by its stored size, not twice');
select is((select count(*) from private.reap_stale_uploads()), 0::bigint, 'nothing is stale within the hour');
select pg_temp.advance(interval '61 minutes');
select is(pg_temp.val_as('caio', 'select used_bytes from attachment_limits()')::bigint < pg_temp.var('used0')::bigint + 107, true, 'an expired ticket no longer counts');
select is((select array_agg(name) from private.reap_stale_uploads() where name = pg_temp.var('p5')), array[pg_temp.var('p5')], 'the stale ticket''s object is removed');
select is((select count(*) from attachments where name = 'pequeno.dat'), 0::bigint, 'and its ticket');
select is((select status from attachments where id = pg_temp.uid('t6')), 'ok', 'a finalised upload stays');

select is((select public::text || file_size_limit from storage.buckets where id = 'attachments'), 'false15728640', 'attachments bucket private, 15 MB');
select is((select string_agg(id, ',' order by id) from storage.buckets where public), 'avatars,group-avatars', 'picture buckets public');

select * from finish();
