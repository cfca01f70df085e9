-- Group creation, membership, roles, leaving, pictures and notices.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select from pg_temp.mk_user('dani');
select from pg_temp.mk_user('eva');
select pg_temp.befriend('ana', 'bea');
select pg_temp.befriend('ana', 'caio');
select pg_temp.befriend('ana', 'dani');
select pg_temp.befriend('bea', 'eva');

-- creation rules
select throws_ok(format($$ select pg_temp.run_as('ana', %L) $$, 'select create_group(' || n || ', ' || m || ')'), 'P0001', code, d)
  from (values ('''  ''', 'array[{bea}]::uuid[]', 'invalid_name', 'blank name'),
               ('repeat(''g'', 61)', 'array[{bea}]::uuid[]', 'invalid_name', '61 characters'),
               ('''Turma''', '''{}''::uuid[]', 'invalid_members', 'nobody else'),
               ('''Turma''', 'array[{ana}]::uuid[]', 'invalid_members', 'only the creator'),
               ('''Turma''', 'array[{eva}]::uuid[]', 'invalid_members', 'not a contact'),
               ('''Turma''', '(select array_agg(gen_random_uuid()) from generate_series(1, 50))', 'invalid_members', '50 others')
       ) v(n, m, code, d);

select pg_temp.setvar('g', pg_temp.val_as('ana', $$ select create_group('  Turma  ', array[{bea}, {caio}, {bea}]::uuid[]) $$));
select is((select name from conversations where id = pg_temp.uid('g')), 'Turma', 'created, name trimmed');
select is(pg_temp.as_user('ana', 'select username, role, is_creator from group_members({g})'),
          '[{"role":"admin","username":"ana","is_creator":true},{"role":"member","username":"bea","is_creator":false},{"role":"member","username":"caio","is_creator":false}]',
          'creator first as admin, duplicates dropped');
select is(pg_temp.as_user('bea', 'select system_event, is_system, sender_id = {ana} as by_ana from messages where conversation_id = {g} order by created_at'),
          '[{"by_ana":true,"is_system":true,"system_event":"group_created"},{"by_ana":true,"is_system":true,"system_event":"member_added"},{"by_ana":true,"is_system":true,"system_event":"member_added"}]',
          'system notices visible to the added members');
select is(pg_temp.as_user('bea', 'select name, my_role, member_count, unread_count, last_is_system, last_sender_name, created_by = {ana} as by_ana from my_groups()'),
          '[{"name":"Turma","by_ana":true,"my_role":"member","member_count":3,"unread_count":0,"last_is_system":true,"last_sender_name":"Ana"}]',
          'my_groups row; notices are not unread');
select is(pg_temp.as_user('bea', 'select * from my_chat_summaries() where conversation_id = {g}'), '[]', 'groups are not in the direct summaries');
select throws_ok($$ select pg_temp.run_as('eva', 'select * from group_members({g})') $$, 'P0001', 'not_member', 'stranger lists members');

-- administration is for administrators
select throws_ok(format($$ select pg_temp.run_as('bea', %L) $$, s), 'P0001', 'not_admin', s)
  from (values ('select add_group_members({g}, array[{eva}]::uuid[])'),
               ('select update_group({g}, ''Novo'', '''')'),
               ('select set_group_role({g}, {caio}, ''admin'')'),
               ('select remove_group_member({g}, {caio})'),
               ('select set_group_avatar({g}, null)')) v(s);
select throws_ok(format($$ select pg_temp.run_as('eva', %L) $$, s), 'P0001', 'not_member', 'stranger: ' || s)
  from (values ('select add_group_members({g}, array[{bea}]::uuid[])'),
               ('select update_group({g}, ''Novo'', '''')'),
               ('select leave_group({g})'),
               ('select send_message(gen_random_uuid(), {g}, ''oi'')')) v(s);

-- adding
select throws_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, array[{eva}]::uuid[])') $$, 'P0001', 'invalid_members', 'not the admin''s contact');
select lives_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, array[{bea}]::uuid[])') $$, 'already a member: skipped');
select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {g}, ''antes da dani'')');
select lives_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, array[{dani}]::uuid[])') $$, 'add dani');
select is(pg_temp.as_user('dani', 'select system_event from messages where conversation_id = {g} order by created_at'),
          '[{"system_event":"member_added"}]', 'the added person sees the notice of the addition, not the earlier history');
select is(pg_temp.val_as('dani', 'select unread_count from my_groups()'), '0', 'nothing unread for dani');

-- full group: 50 members at most
do $$
declare
  i int;
  v uuid;
begin
  for i in 1..47 loop
    v := pg_temp.mk_user('extra' || i);
    perform pg_temp.befriend('ana', 'extra' || i);
  end loop;
end
$$;
select pg_temp.setvar('extras', (select array_agg(id)::text from profiles where username like 'extra%' and username not in ('extra46', 'extra47')));
select lives_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, {extras}::uuid[])') $$, 'grow to 49');
select throws_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, array[{extra46}, {extra47}]::uuid[])') $$, 'P0001', 'group_full', 'a 51st member');
select lives_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, array[{extra46}]::uuid[])') $$, 'the 50th fits');
select is((select count(*)::int from conversation_members where conversation_id = pg_temp.uid('g')), 50, '50 members');
select throws_ok($$ select pg_temp.run_as('ana', 'select add_group_members({g}, array[{eva}]::uuid[])') $$, 'P0001', 'invalid_members', 'non-contact still refused first');
delete from conversation_members where conversation_id = pg_temp.uid('g') and user_id in (select id from profiles where username like 'extra%');

-- name and description
select throws_ok($$ select pg_temp.run_as('ana', 'select update_group({g}, '''', '''')') $$, 'P0001', 'invalid_name', 'empty name');
select throws_ok($$ select pg_temp.run_as('ana', 'select update_group({g}, ''Turma'', repeat(''d'', 201))') $$, 'P0001', 'group_description_too_long', 'long description');
select lives_ok($$ select pg_temp.run_as('ana', 'select update_group({g}, ''Turma 2'', ''A turma'')') $$, 'rename');
select is((select name || '|' || description from conversations where id = pg_temp.uid('g')), 'Turma 2|A turma', 'renamed');

-- roles
select throws_ok($$ select pg_temp.run_as('ana', 'select set_group_role({g}, {eva}, ''admin'')') $$, 'P0001', 'not_member', 'target not a member');
select throws_ok($$ select pg_temp.run_as('ana', 'select set_group_role({g}, {bea}, ''dono'')') $$, 'P0001', 'invalid_role', 'unknown role');
select lives_ok($$ select pg_temp.run_as('ana', 'select set_group_role({g}, {bea}, ''admin'')') $$, 'promote bea');
select throws_ok($$ select pg_temp.run_as('bea', 'select set_group_role({g}, {ana}, ''member'')') $$, 'P0001', 'cannot_demote_creator', 'creator keeps admin');
select throws_ok($$ select pg_temp.run_as('bea', 'select remove_group_member({g}, {ana})') $$, 'P0001', 'cannot_remove_creator', 'creator stays');
select throws_ok($$ select pg_temp.run_as('bea', 'select remove_group_member({g}, {bea})') $$, 'P0001', 'use_leave', 'removing oneself');
select throws_ok($$ select pg_temp.run_as('bea', 'select remove_group_member({g}, {eva})') $$, 'P0001', 'not_member', 'removing a non-member');

-- removal ends access to the group and its history
select lives_ok($$ select pg_temp.run_as('bea', 'select remove_group_member({g}, {caio})') $$, 'bea removes caio');
select is(pg_temp.as_user('caio', 'select count(*) as n from messages where conversation_id = {g}'), '[{"n":0}]', 'removed: no history');
select is(pg_temp.as_user('caio', 'select * from my_groups()'), '[]', 'removed: not listed');
select throws_ok($$ select pg_temp.run_as('caio', 'select send_message(gen_random_uuid(), {g}, ''ainda?'')') $$, 'P0001', 'not_member', 'removed: cannot send');
select ok((select count(*) from messages where conversation_id = pg_temp.uid('g') and system_event = 'member_removed') = 1, 'removal notice');

-- last administrator
select lives_ok($$ select pg_temp.run_as('ana', 'select set_group_role({g}, {bea}, ''member'')') $$, 'demote bea');
select lives_ok($$ select pg_temp.run_as('bea', 'select leave_group({g})') $$, 'a member leaves');
select ok(not private.is_member(pg_temp.uid('g'), pg_temp.uid('bea')), 'bea is out');
select throws_ok($$ select pg_temp.run_as('ana', 'select leave_group({g})') $$, 'P0001', 'last_admin', 'the only admin must promote first');
select lives_ok($$ select pg_temp.run_as('ana', 'select set_group_role({g}, {dani}, ''admin'')') $$, 'promote dani');
select lives_ok($$ select pg_temp.run_as('ana', 'select leave_group({g})') $$, 'then the creator may leave');
select throws_ok($$ select pg_temp.run_as('dani', 'select set_group_role({g}, {dani}, ''member'')') $$, 'P0001', 'last_admin', 'cannot demote the last admin');
select lives_ok($$ select pg_temp.run_as('dani', 'select leave_group({g})') $$, 'the last member leaves');
select ok(not exists (select 1 from conversations where id = pg_temp.uid('g')), 'and the group is gone');

-- group pictures: only URLs in this group's folder of the group-avatars bucket
select pg_temp.setvar('g2', pg_temp.val_as('ana', $$ select create_group('Fotos', array[{bea}]::uuid[]) $$));
select throws_ok(format($$ select pg_temp.run_as('ana', %L) $$, 'select set_group_avatar({g2}, ' || u || ')'), 'P0001', 'invalid_url', u)
  from (values ('''C:\\Windows\\x.png'''),
               ('''https://proj.example.co/storage/v1/object/public/avatars/'' || {g2} || ''/avatar_1.png'''),
               ('''https://proj.example.co/storage/v1/object/public/group-avatars/'' || {bea} || ''/avatar_1.png'''),
               ('''http://proj.example.co.evil/storage/v1/object/public/group-avatars/'' || {g2} || ''/avatar_1.png''')) v(u);
select lives_ok($$ select pg_temp.run_as('ana', 'select set_group_avatar({g2}, ''https://proj.example.co/storage/v1/object/public/group-avatars/'' || {g2} || ''/avatar_1700000000000.png'')') $$, 'valid picture');
select ok((select avatar_url like '%/group-avatars/%' from conversations where id = pg_temp.uid('g2')), 'stored');
select lives_ok($$ select pg_temp.run_as('ana', 'select set_group_avatar({g2})') $$, 'removed with no URL');
select is((select avatar_url from conversations where id = pg_temp.uid('g2')), null, 'cleared');

select * from finish();
