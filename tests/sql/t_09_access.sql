-- Who may not read or write what: a stranger, a former group member, a
-- blocked person and a suspended account against messages, files, devices,
-- group administration, rooms and the internals of the private schema.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');   -- stranger
select from pg_temp.mk_user('dani');   -- former member of the group
select from pg_temp.mk_user('eva');    -- blocked by ana
select from pg_temp.mk_user('fabi');   -- suspended, member of the group, ana's contact
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);
select pg_temp.setvar('dme', pg_temp.befriend('ana', 'eva')::text);
select pg_temp.befriend('ana', 'dani');
select pg_temp.setvar('dmf', pg_temp.befriend('ana', 'fabi')::text);
select pg_temp.setvar('g', pg_temp.val_as('ana', $$ select create_group('Grupo', array[{bea}, {dani}, {fabi}]::uuid[]) $$));
select pg_temp.setvar('mg', 'ffffffff-0000-4000-8000-000000000001');
select pg_temp.setvar('md', 'ffffffff-0000-4000-8000-000000000002');
select pg_temp.run_as('ana', 'select send_message({mg}, {g}, ''só do grupo'')');
select pg_temp.run_as('ana', 'select send_message({md}, {dm}, ''só nosso'')');
-- a file in each conversation
select pg_temp.run_as('ana', 'select * from request_upload({g}, ''g.png'', 3, ''image/png'')');
select pg_temp.run_as('ana', 'select * from request_upload({dm}, ''d.png'', 3, ''image/png'')');
select pg_temp.setvar('pg', (select path from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'g.png'));
select pg_temp.setvar('pd', (select path from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'd.png'));
select pg_temp.run_as('ana', 'insert into storage.objects (bucket_id, name, owner, metadata) values (''attachments'', {pg}, {ana}, ''{"size":3,"mimetype":"image/png"}''), (''attachments'', {pd}, {ana}, ''{"size":3,"mimetype":"image/png"}'')');
select pg_temp.setvar('tg', (select id::text from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'g.png'));
select pg_temp.setvar('td', (select id::text from attachments where conversation_id in (pg_temp.uid('dm'), pg_temp.uid('g')) and name = 'd.png'));
select pg_temp.run_as('ana', 'select finalize_upload(id), send_message(gen_random_uuid(), c, '''', p_attachment_ids => array[id]) from (values ({tg}::uuid, {g}::uuid), ({td}::uuid, {dm}::uuid)) v(id, c)');
-- dani was in the group call, then removed; eva is blocked
select pg_temp.setvar('call', pg_temp.val_as('dani', 'select joined_call_id from call_join_group({g}, false)'));
select pg_temp.run_as('ana', 'select call_join_group({g}, false)');
select pg_temp.run_as('ana', 'select remove_group_member({g}, {dani})');
select pg_temp.run_as('ana', 'select block_user({eva})');
select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dmf}, ''para a fabi'')');
insert into suspensions (user_id, reason) values (pg_temp.uid('fabi'), 'spam');

-- the outcome of a statement run as someone: the row count, or the error
create function pg_temp.outcome(p_who text, p_sql text) returns text
language plpgsql as $$
begin
  return 'rows ' || pg_temp.count_as(p_who, p_sql);
exception when others then
  perform set_config('role', 'postgres', true);
  return case when sqlstate = 'P0001' then sqlerrm else sqlstate end;
end
$$;

create temp table cases (who text, what text, sql text, expected text);
insert into cases values
  -- messages
  ('caio', 'stranger reads the direct messages',      'select * from messages where conversation_id = {dm}', 'rows 0'),
  ('caio', 'stranger reads a message by id',          'select * from messages where id = {md}', 'rows 0'),
  ('dani', 'former member reads the group',           'select * from messages where conversation_id = {g}', 'rows 0'),
  ('caio', 'stranger sends to the direct',            'select send_message(gen_random_uuid(), {dm}, ''x'')', 'not_member'),
  ('dani', 'former member sends to the group',        'select send_message(gen_random_uuid(), {g}, ''x'')', 'not_member'),
  ('eva',  'blocked person sends',                    'select send_message(gen_random_uuid(), {dme}, ''x'')', 'blocked'),
  ('caio', 'stranger edits',                          'select edit_message({md}, ''x'')', 'not_sender'),
  ('caio', 'stranger deletes for all',                'select delete_message_for_all({md})', 'not_sender'),
  ('dani', 'former member deletes for self',          'select delete_message_for_me({mg})', 'not_member'),
  ('caio', 'stranger replies to a foreign message',   'select send_message(gen_random_uuid(), {dm}, ''x'', p_reply_to => {md})', 'not_member'),
  ('bea',  'member writes the table directly',        'insert into messages (id, conversation_id, sender_id, body, created_at) values (gen_random_uuid(), {dm}, {ana}, ''forjada'', now())', '42501'),
  ('bea',  'member rewrites a message directly',      'update messages set body = ''x'' where id = {md}', '42501'),
  ('bea',  'member deletes rows directly',            'delete from messages where id = {md}', '42501'),
  ('caio', 'stranger marks read',                     'select mark_read({dm})', 'not_member'),
  ('dani', 'former member clears',                    'select clear_conversation({g})', 'not_member'),
  -- files
  ('caio', 'stranger asks for an upload',             'select * from request_upload({dm}, ''a.png'', 1, ''image/png'')', 'not_member'),
  ('dani', 'former member asks for an upload',        'select * from request_upload({g}, ''a.png'', 1, ''image/png'')', 'not_member'),
  ('eva',  'blocked person asks for an upload',       'select * from request_upload({dme}, ''a.png'', 1, ''image/png'')', 'blocked'),
  ('caio', 'stranger reads a direct file',            'select * from storage.objects where name = {pd}', 'rows 0'),
  ('dani', 'former member reads a group file',        'select * from storage.objects where name = {pg}', 'rows 0'),
  ('bea',  'member removes someone else''s file',     'delete from storage.objects where name = {pd}', 'rows 0'),
  ('caio', 'stranger overwrites a file',              'update storage.objects set metadata = ''{}'' where name = {pd}', 'rows 0'),
  ('caio', 'stranger lists the tickets',              'select * from attachments', '42501'),
  ('caio', 'stranger finalises a foreign ticket',     'select finalize_upload({tg})', 'no_such_upload'),
  -- devices and sessions
  ('caio', 'stranger revokes a foreign session',      'select revoke_session({ana_session})', 'no_such_session'),
  ('caio', 'stranger reads the devices table',        'select * from devices', '42501'),
  ('caio', 'stranger reads auth sessions',            'select * from auth.sessions', '42501'),
  -- groups
  ('dani', 'former member adds people',               'select add_group_members({g}, array[{caio}]::uuid[])', 'not_member'),
  ('dani', 'former member renames',                   'select update_group({g}, ''Meu'', '''')', 'not_member'),
  ('dani', 'former member lists members',             'select * from group_members({g})', 'not_member'),
  ('caio', 'stranger changes a role',                 'select set_group_role({g}, {bea}, ''admin'')', 'not_member'),
  ('caio', 'stranger removes a member',               'select remove_group_member({g}, {bea})', 'not_member'),
  ('bea',  'plain member promotes herself',           'select set_group_role({g}, {bea}, ''admin'')', 'not_admin'),
  ('bea',  'member writes membership directly',       'update conversation_members set role = ''admin'' where user_id = {bea}', '42501'),
  ('caio', 'stranger reads others'' memberships',     'select * from conversation_members where user_id = {ana}', 'rows 0'),
  -- calls
  ('dani', 'former member joins the call',            'select * from call_join_group({g}, false)', 'not_member'),
  ('dani', 'former member keeps beating',             'select call_heartbeat({call})', 'not_member'),
  ('caio', 'stranger reads the group''s calls',       'select * from calls', 'rows 0'),
  ('eva',  'blocked person calls',                    'select call_start_direct(gen_random_uuid(), {dme}, false)', 'blocked'),
  ('caio', 'stranger reads contacts of others',       'select * from contacts', 'rows 0'),
  ('caio', 'stranger writes contacts directly',       'insert into contacts (requester, addressee, status) values ({ana}, {caio}, ''accepted'')', '42501'),
  ('caio', 'stranger reads blocks',                   'select * from blocks', '42501'),
  -- the test clock is the database owner's alone
  ('caio', 'client moves the clock',                  'select private.set_test_clock(now() - interval ''1 hour'')', '42501'),
  ('caio', 'client writes the clock table',           'insert into private.test_clock values (pg_backend_pid(), now())', '42501'),
  ('caio', 'client reads settings',                   'select * from private.settings', '42501'),
  -- internals of the procedures
  ('caio', 'client inserts a message as someone else', 'select private.insert_message(gen_random_uuid(), {dm}, {ana}, ''forjada'', false, null, null, null, null, false, null)', '42501'),
  ('caio', 'client opens a direct between others',    'select private.ensure_direct({ana}, {bea})', '42501'),
  ('caio', 'client makes someone leave a group',      'select private.leave_group_as({g}, {bea}, false)', '42501'),
  ('eva',  'blocked person asks about the block',     'select private.is_blocked_pair({ana}, {eva})', '42501'),
  ('caio', 'stranger asks about memberships',         'select private.is_member({g}, {bea})', '42501'),
  ('caio', 'stranger asks about a suspension',        'select private.is_suspended({fabi})', '42501'),
  -- a suspended account
  ('fabi', 'suspended account reads the group',       'select * from messages where conversation_id = {g}', 'rows 0'),
  ('fabi', 'suspended account reads the direct',      'select * from messages where conversation_id = {dmf}', 'rows 0'),
  ('fabi', 'suspended account reads its profile',     'select * from profiles', 'rows 0'),
  ('fabi', 'suspended account reads contacts',        'select * from contacts', 'rows 0'),
  ('fabi', 'suspended account reads calls',           'select * from calls', 'rows 0'),
  ('fabi', 'suspended account reads a group file',    'select * from storage.objects where name = {pg}', 'rows 0'),
  ('fabi', 'suspended account sends',                 'select send_message(gen_random_uuid(), {dmf}, ''x'')', 'account_suspended'),
  ('fabi', 'suspended account lists its chats',       'select * from my_chat_summaries()', 'account_suspended'),
  ('fabi', 'suspended account reads its status',      'select * from suspension_status() where suspended', 'rows 1');

select is(pg_temp.outcome(who, sql), expected, what) from cases order by what;

-- private rooms for the three of them
create function pg_temp.can_join(p_who text, p_topic text) returns text
language plpgsql as $$
declare
  v text;
begin
  perform set_config('realtime.topic', p_topic, true);
  v := pg_temp.outcome(p_who, format($f$insert into realtime.messages (topic, extension, payload, event, private) values (%L, 'broadcast', '{}', 'x', true)$f$, p_topic));
  perform set_config('realtime.topic', '', true);
  return v;
end
$$;
select is(pg_temp.can_join('caio', 'conv:' || pg_temp.var('dm')), '42501', 'stranger joins the direct room');
select is(pg_temp.can_join('eva', 'conv:' || pg_temp.var('dme')), '42501', 'blocked person joins the direct room');
select is(pg_temp.can_join('dani', 'call:' || pg_temp.var('g')), '42501', 'former member joins the call room');
select is(pg_temp.can_join('ana', 'call:' || pg_temp.var('g')), 'rows 1', 'while the admin in the call does');

select is(pg_temp.can_join('fabi', 'conv:' || pg_temp.var('dmf')), '42501', 'suspended account joins the direct room');

-- Private functions the API roles can run: only the helpers that row rules and
-- invoker triggers call, none of which takes another person's id.
select is(array(
  select p.oid::regprocedure::text from pg_proc p
   where p.pronamespace = 'private'::regnamespace
     and (has_function_privilege('anon', p.oid, 'execute') or has_function_privilege('authenticated', p.oid, 'execute'))
     and p.oid::regprocedure::text <> all (array[
       'private.clock()', 'private.read_gate()', 'private.active_user()', 'private.require_user()',
       'private.is_uuid(text)', 'private.valid_picture_url(text,text,uuid)', 'private.public_base()',
       'private.current_session()', 'private.can_upload_attachment(text)', 'private.can_read_attachment(text)',
       'private.can_delete_attachment(text)', 'private.is_group_admin_folder(text)', 'private.can_join_topic(text)'])
   order by 1), '{}'::text[], 'no other private function is executable by anon or authenticated');
select is(array(
  select p.oid::regprocedure::text from pg_proc p, aclexplode(coalesce(p.proacl, acldefault('f', p.proowner))) a
   where p.pronamespace = 'private'::regnamespace and a.grantee = 0 order by 1),
  '{}'::text[], 'no private function is executable by PUBLIC');

select * from finish();
