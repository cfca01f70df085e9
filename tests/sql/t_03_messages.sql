-- Sending, resending, editing and deleting messages; pages, unread, clear and hide.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);
select pg_temp.setvar('m1', '11111111-1111-4111-8111-111111111111');
select pg_temp.setvar('m2', '22222222-2222-4222-8222-222222222222');

-- main path: exactly the three parameters
select lives_ok($$ select pg_temp.run_as('ana', 'select send_message(p_id => {m1}, p_conversation => {dm}, p_body => ''oi, Bea'')') $$, 'send');
select is((select sender_id::text || '|' || body || '|' || forwarded || '|' || is_system from messages where id = pg_temp.uid('m1')),
          pg_temp.var('ana') || '|oi, Bea|false|false', 'stored with the client id and the real sender');
select is(pg_temp.as_user('bea', 'select id, body from messages where conversation_id = {dm}'),
          jsonb_build_array(jsonb_build_object('id', pg_temp.var('m1'), 'body', 'oi, Bea')), 'the other person reads it');

-- resend of the same id: success without a second row; elsewhere: conflict
select lives_ok($$ select pg_temp.run_as('ana', 'select send_message({m1}, {dm}, ''oi, Bea'')') $$, 'identical resend succeeds');
select is((select count(*)::int from messages where conversation_id = pg_temp.uid('dm')), 1, 'still one row');
select throws_ok($$ select pg_temp.run_as('bea', 'select send_message({m1}, {dm}, ''eu'')') $$, 'P0001', 'message_id_conflict', 'same id, other sender');
select from pg_temp.mk_user('dani');
select pg_temp.setvar('dm2', pg_temp.befriend('ana', 'dani')::text);
select throws_ok($$ select pg_temp.run_as('ana', 'select send_message({m1}, {dm2}, ''oi'')') $$, 'P0001', 'message_id_conflict', 'same id, other conversation');

-- body rules
select throws_ok(format($$ select pg_temp.run_as('ana', %L) $$, 'select send_message(gen_random_uuid(), {dm}, ' || b || ')'), 'P0001', 'invalid_body', d)
  from (values ('''''', 'empty body'), ('''   ''', 'blank body'), ('repeat(''x'', 4001)', '4001 characters'), ('null', 'null body')) v(b, d);
select lives_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, repeat(''é'', 4000))') $$, '4000 characters is fine');

-- who may send
select throws_ok($$ select pg_temp.run_as('caio', 'select send_message(gen_random_uuid(), {dm}, ''intruso'')') $$, 'P0001', 'not_member', 'stranger');
insert into blocks (blocker, blocked) values (pg_temp.uid('bea'), pg_temp.uid('ana'));
select throws_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''oi'')') $$, 'P0001', 'blocked', 'blocked person');
select throws_ok($$ select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, ''oi'')') $$, 'P0001', 'blocked', 'the blocker too');
delete from blocks;
delete from contacts where pg_temp.uid('dani') in (requester, addressee);
select throws_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm2}, ''oi'')') $$, 'P0001', 'not_contacts', 'no longer contacts');

-- replies
select lives_ok($$ select pg_temp.run_as('bea', 'select send_message({m2}, {dm}, ''resposta'', p_reply_to => {m1})') $$, 'reply');
select is((select reply_sender_id::text || '|' || reply_snippet from messages where id = pg_temp.uid('m2')),
          pg_temp.var('ana') || '|oi, Bea', 'reply snapshot set by the server');
select throws_ok($$ select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, ''x'', p_reply_to => gen_random_uuid())') $$,
                 'P0001', 'reply_target_missing', 'unknown target');
insert into messages (id, conversation_id, sender_id, body, created_at)
values ('33333333-3333-4333-8333-333333333333', pg_temp.uid('dm2'), pg_temp.uid('dani'), 'alheia', now());
select throws_ok($$ select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, ''x'', p_reply_to => ''33333333-3333-4333-8333-333333333333'')') $$,
                 'P0001', 'reply_target_missing', 'target in another conversation');
select lives_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, repeat(''y'', 300))') $$, 'long message');
select lives_ok($$ select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, ''r'', p_reply_to => (select id from messages where body = repeat(''y'', 300)))') $$, 'reply to it');
select is((select char_length(reply_snippet) from messages where body = 'r'), 140, 'snippet at most 140 characters');

-- edits: sender only, within 15 minutes on the server clock
select throws_ok($$ select pg_temp.run_as('bea', 'select edit_message({m1}, ''mudei'')') $$, 'P0001', 'not_sender', 'not the sender');
select throws_ok($$ select pg_temp.run_as('ana', 'select edit_message({m1}, '''')') $$, 'P0001', 'invalid_body', 'empty edit');
select lives_ok($$ select pg_temp.run_as('ana', 'select edit_message({m1}, ''oi, Bea!'')') $$, 'edit');
select ok((select body = 'oi, Bea!' and edited_at is not null from messages where id = pg_temp.uid('m1')), 'body and edited_at');
select pg_temp.advance('14 minutes 59 seconds');
select lives_ok($$ select pg_temp.run_as('ana', 'select edit_message({m1}, ''ainda dá'')') $$, 'edit just inside the window');
select pg_temp.advance('2 seconds');
select throws_ok($$ select pg_temp.run_as('ana', 'select edit_message({m1}, ''tarde'')') $$, 'P0001', 'edit_window_closed', 'edit after 15 minutes');

-- delete for all: sender only, within 48 hours; the row stays, its content goes
select throws_ok($$ select pg_temp.run_as('bea', 'select delete_message_for_all({m1})') $$, 'P0001', 'not_sender', 'not the sender');
select lives_ok($$ select pg_temp.run_as('ana', 'select delete_message_for_all({m1})') $$, 'delete for all');
select ok((select deleted_at is not null and body = '' and attachments = '[]'::jsonb from messages where id = pg_temp.uid('m1')),
          'deleted_at set, body and attachments emptied, row kept');
select is((select reply_snippet from messages where id = pg_temp.uid('m2')), null, 'quotes of it lose their snippet');
select throws_ok($$ select pg_temp.run_as('ana', 'select delete_message_for_all({m1})') $$, 'P0001', 'message_deleted', 'twice');
select throws_ok($$ select pg_temp.run_as('ana', 'select edit_message({m1}, ''x'')') $$, 'P0001', 'message_deleted', 'edit a deleted message');
select pg_temp.advance('48 hours');
select throws_ok($$ select pg_temp.run_as('bea', 'select delete_message_for_all({m2})') $$, 'P0001', 'delete_window_closed', 'after 48 hours');

-- system rows are nobody's to edit
insert into messages (id, conversation_id, sender_id, body, created_at, is_system, system_event)
values ('44444444-4444-4444-8444-444444444444', pg_temp.uid('dm'), pg_temp.uid('ana'), 'aviso', private.clock(), true, 'group_created');
select throws_ok($$ select pg_temp.run_as('ana', 'select edit_message(''44444444-4444-4444-8444-444444444444'', ''x'')') $$, 'P0001', 'not_sender', 'system row edit');
select throws_ok($$ select pg_temp.run_as('ana', 'select delete_message_for_all(''44444444-4444-4444-8444-444444444444'')') $$, 'P0001', 'not_sender', 'system row delete');
delete from messages where id = '44444444-4444-4444-8444-444444444444';

-- times: millisecond precision, strictly increasing even within one instant
select pg_temp.set_clock('2026-12-05 08:00:00.123456+00');
select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''burst '' || g) from generate_series(1, 5) g');
select is((select count(distinct created_at)::int from messages where body like 'burst %'), 5, 'five distinct times in one instant');
select ok((select bool_and(created_at = date_trunc('milliseconds', created_at)) from messages where body like 'burst %'), 'all at millisecond precision');
select is((select min(created_at) from messages where body like 'burst %'), '2026-12-05 08:00:00.123+00'::timestamptz, 'first at the clock');
select is((select max(created_at) from messages where body like 'burst %'), '2026-12-05 08:00:00.127+00'::timestamptz, 'then one millisecond apart');

-- pages of 50 with a strict "before": 120 messages read as 50, 50, 20
delete from messages where conversation_id = pg_temp.uid('dm');
update conversations set last_message_at = null where id = pg_temp.uid('dm');
select pg_temp.set_clock('2026-12-06 08:00:00+00');
insert into messages (id, conversation_id, sender_id, body, created_at)
select gen_random_uuid(), pg_temp.uid('dm'), pg_temp.uid('ana'), 'p' || g, private.next_message_time(pg_temp.uid('dm'))
  from generate_series(1, 120) g;
create temp table page_seen (id uuid);
create function pg_temp.page(p_before text) returns jsonb language sql as $$
  select pg_temp.as_user('bea', format(
    'select id, created_at from messages where conversation_id = {dm} %s order by created_at desc nulls last limit 50',
    case when p_before is null then '' else format('and created_at < %L', p_before) end))
$$;
select pg_temp.setvar('p1', pg_temp.page(null)::text);
select pg_temp.setvar('p2', pg_temp.page((pg_temp.var('p1')::jsonb -> 49 ->> 'created_at'))::text);
select pg_temp.setvar('p3', pg_temp.page((pg_temp.var('p2')::jsonb -> 49 ->> 'created_at'))::text);
select is(array[jsonb_array_length(pg_temp.var('p1')::jsonb), jsonb_array_length(pg_temp.var('p2')::jsonb), jsonb_array_length(pg_temp.var('p3')::jsonb)],
          array[50, 50, 20], 'three pages of 50, 50 and 20');
select is((select count(distinct e ->> 'id')::int from (select jsonb_array_elements(pg_temp.var('p1')::jsonb || pg_temp.var('p2')::jsonb || pg_temp.var('p3')::jsonb) e) x),
          120, 'no message skipped or repeated');

-- unread, mark_read, delete for me, clear, hide
select pg_temp.run_as('bea', 'select mark_read({dm})');
select pg_temp.run_as('ana', 'select mark_read({dm})');
select is(pg_temp.as_user('bea', 'select unread_count, hidden from my_chat_summaries() where conversation_id = {dm}'),
          '[{"unread_count":0,"hidden":false}]', 'nothing unread after mark_read');
select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''u'' || g) from generate_series(1, 3) g');
select is(pg_temp.as_user('bea', 'select unread_count, last_body, last_sender_id = {ana} as mine from my_chat_summaries() where conversation_id = {dm}'),
          '[{"unread_count":3,"last_body":"u3","mine":true}]', 'three unread, last message summary');
select is(pg_temp.val_as('ana', 'select unread_count from my_chat_summaries() where conversation_id = {dm}'), '0', 'own messages are not unread');
select lives_ok($$ select pg_temp.run_as('bea', 'select delete_message_for_me((select id from messages where body = ''u3''))') $$, 'delete for me');
select is(pg_temp.as_user('bea', 'select unread_count, last_body from my_chat_summaries() where conversation_id = {dm}'),
          '[{"unread_count":2,"last_body":"u2"}]', 'hidden message leaves the count and the summary');
select is(pg_temp.as_user('bea', $$ select count(*) as n from messages where body = 'u3' $$), '[{"n":0}]', 'and the pages');
select is(pg_temp.as_user('ana', $$ select count(*) as n from messages where body = 'u3' $$), '[{"n":1}]', 'but not for the sender');
select throws_ok($$ select pg_temp.run_as('caio', 'select delete_message_for_me((select id from messages where body = ''u2''))') $$, 'P0001', 'not_member', 'stranger delete for me');
select lives_ok($$ select pg_temp.run_as('bea', 'select mark_read({dm})') $$, 'mark_read');
select is(pg_temp.val_as('bea', 'select unread_count from my_chat_summaries() where conversation_id = {dm}'), '0', 'read');

select lives_ok($$ select pg_temp.run_as('bea', 'select clear_conversation({dm})') $$, 'clear');
select is(pg_temp.as_user('bea', 'select count(*) as n from messages where conversation_id = {dm}'), '[{"n":0}]', 'cleared for bea');
select is(pg_temp.as_user('bea', 'select last_at, hidden from my_chat_summaries() where conversation_id = {dm}'),
          '[{"last_at":null,"hidden":false}]', 'the conversation stays in the list, empty');
select ok((pg_temp.as_user('ana', 'select count(*) as n from messages where conversation_id = {dm}') -> 0 ->> 'n')::int > 100, 'not for ana');
select throws_ok($$ select pg_temp.run_as('caio', 'select clear_conversation({dm})') $$, 'P0001', 'not_member', 'stranger clear');

select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''de novo'')');
select lives_ok($$ select pg_temp.run_as('bea', 'select hide_conversation({dm})') $$, 'hide');
select is(pg_temp.as_user('bea', 'select hidden, unread_count, last_at from my_chat_summaries() where conversation_id = {dm}'),
          '[{"hidden":true,"unread_count":0,"last_at":null}]', 'hidden, its messages gone for bea');
select throws_ok($$ select pg_temp.run_as('caio', 'select hide_conversation({dm})') $$, 'P0001', 'not_member', 'stranger hide');
select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''voltei'')');
select is(pg_temp.as_user('bea', 'select hidden, unread_count, last_body from my_chat_summaries() where conversation_id = {dm}'),
          '[{"hidden":false,"unread_count":1,"last_body":"voltei"}]', 'a new message brings it back');
select throws_ok($$ select pg_temp.run_as('caio', 'select mark_read({dm})') $$, 'P0001', 'not_member', 'stranger mark_read');

-- open_direct
select is(pg_temp.val_as('bea', 'select open_direct({ana})'), pg_temp.var('dm'), 'open_direct finds the pair''s conversation');
select throws_ok($$ select pg_temp.run_as('ana', 'select open_direct({caio})') $$, 'P0001', 'not_contacts', 'not contacts');
insert into blocks (blocker, blocked) values (pg_temp.uid('ana'), pg_temp.uid('bea'));
select throws_ok($$ select pg_temp.run_as('bea', 'select open_direct({ana})') $$, 'P0001', 'blocked', 'blocked');

select * from finish();
