-- Suspension, second factor, devices, verification, reports, export, account removal, rate limits.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);

-- suspension, set by the operators only
select throws_ok($$ select pg_temp.run_as('ana', 'select operator_suspend_account({bea}, ''x'')') $$, '42501', null, 'a user cannot suspend anyone');
select pg_temp.var('bea') as bea_id \gset
set local role service_role;
select from set_config('request.jwt.claims', '{"role":"service_role"}', true);
select lives_ok(format($$ select operator_suspend_account(%L, 'Envio de spam') $$, :'bea_id'), 'the service role suspends');
reset role;
select is(pg_temp.as_user('bea', 'select * from suspension_status()'), '[{"reason":"Envio de spam","suspended":true}]', 'suspension_status for the suspended account');
select is(pg_temp.as_user('ana', 'select * from suspension_status()'), '[{"reason":null,"suspended":false}]', 'one row when not suspended');
select throws_ok(format($$ select pg_temp.run_as('bea', %L) $$, s), 'P0001', 'account_suspended', s)
  from (values ('select send_message(gen_random_uuid(), {dm}, ''oi'')'), ('select * from my_chat_summaries()'),
               ('select mark_read({dm})'), ('select * from request_upload({dm}, ''a.png'', 1, ''image/png'')'),
               ('update profiles set status = ''Ausente'' where id = {bea}'),
               ('delete from contacts')) v(s);
select operator_lift_suspension(pg_temp.uid('bea'));
select lives_ok($$ select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, ''voltei'')') $$, 'lifted');

-- second factor: an aal1 session of an account with a verified factor is refused
insert into auth.mfa_factors (id, user_id, factor_type, status, created_at, updated_at)
values (gen_random_uuid(), pg_temp.uid('ana'), 'totp', 'verified', now(), now());
select throws_ok(format($$ select pg_temp.run_as('ana', %L, 'aal1') $$, s), 'P0001', 'mfa_required', s)
  from (values ('select send_message(gen_random_uuid(), {dm}, ''oi'')'), ('select * from my_contacts()'),
               ('update profiles set status = ''Ausente'' where id = {ana}')) v(s);
select is(pg_temp.count_as('ana', s), 0::bigint, 'aal1 reads nothing: ' || s)
  from (values ('select * from messages'), ('select * from profiles'), ('select * from contacts'), ('select * from calls')) v(s);
select lives_ok($$ select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''com código'')', 'aal2') $$, 'aal2 works');
select lives_ok($$ select pg_temp.run_as('bea', 'select * from messages', 'aal1') $$, 'aal1 is fine without a factor');

-- devices follow the auth sessions
select lives_ok($$ select pg_temp.run_as('bea', 'select register_device(''PC-da-Bea'', ''Linux'', ''1.0.0-beta'')') $$, 'register');
select lives_ok($$ select pg_temp.run_as('bea', 'select register_device(''PC-da-Bea'', ''Linux'', ''1.0.0-beta'')') $$, 'register again');
insert into auth.sessions (id, user_id, created_at, updated_at, aal) values ('dddddddd-0000-4000-8000-000000000001', pg_temp.uid('bea'), now(), now(), 'aal1');
select is(pg_temp.as_user('bea', 'select device_name, platform, is_current from my_sessions() order by is_current desc'),
          '[{"platform":"Linux","is_current":true,"device_name":"PC-da-Bea"},{"platform":null,"is_current":false,"device_name":null}]',
          'my_sessions: every live session, the current one marked');
select throws_ok($$ select pg_temp.run_as('bea', 'select revoke_session({bea_session})') $$, 'P0001', 'cannot_revoke_current', 'not the current one');
select throws_ok($$ select pg_temp.run_as('caio', 'select revoke_session(''dddddddd-0000-4000-8000-000000000001'')') $$, 'P0001', 'no_such_session', 'nor someone else''s');
select is(pg_temp.as_user('caio', 'select * from my_sessions()') -> 0 ->> 'session_id', pg_temp.var('caio_session'), 'others see only their own');
select lives_ok($$ select pg_temp.run_as('bea', 'select revoke_session(''dddddddd-0000-4000-8000-000000000001'')') $$, 'revoke the other');
select ok(not exists (select 1 from auth.sessions where id = 'dddddddd-0000-4000-8000-000000000001'), 'its auth session is gone');
select is(jsonb_array_length(pg_temp.as_user('bea', 'select * from my_sessions()')), 1, 'and it left the list');

-- verification
select is(pg_temp.as_user('caio', 'select badge, status, can_request, retry_after from my_verification()'),
          '[{"badge":null,"status":null,"can_request":true,"retry_after":null}]', 'always one row');
select throws_ok(format($$ select pg_temp.run_as('caio', %L) $$, 'select request_verification(' || a || ')'), 'P0001', code, code)
  from (values ('''robo'', ''Caio Silva'', null, repeat(''d'', 30), ''{}''', 'invalid_kind'),
               ('''person'', ''  Ca '', null, repeat(''d'', 30), ''{}''', 'invalid_legal_name'),
               ('''person'', ''Caio Silva'', null, repeat(''d'', 19), ''{}''', 'invalid_description'),
               ('''person'', ''Caio Silva'', null, repeat(''d'', 601), ''{}''', 'invalid_description'),
               ('''person'', ''Caio Silva'', null, repeat(''d'', 30), array[''http://caio.dev'']', 'invalid_links'),
               ('''person'', ''Caio Silva'', null, repeat(''d'', 30), array[''https://a b.dev'']', 'invalid_links'),
               ('''person'', ''Caio Silva'', null, repeat(''d'', 30), array[''https://a.io'',''https://b.io'',''https://c.io'',''https://d.io'']', 'invalid_links'),
               ('''company'', ''Caio Ltda'', ''00.000.000/0001-92'', repeat(''d'', 30), ''{}''', 'invalid_company_id'),
               ('''company'', ''Caio Ltda'', ''00000000000000'', repeat(''d'', 30), ''{}''', 'invalid_company_id')) v(a, code);
select ok(private.valid_cnpj('00.000.000/0001-91') and private.valid_cnpj('12.ABC.345/01DE-35') and not private.valid_cnpj('12.ABC.345/01DE-36'),
          'company numbers, numeric and alphanumeric');
select lives_ok($$ select pg_temp.run_as('caio', 'select request_verification(''company'', '' Caio Ltda '', ''00.000.000/0001-91'', repeat(''d'', 30), array['' https://caio.dev '', ''''])') $$, 'request');
select throws_ok($$ select pg_temp.run_as('caio', 'select request_verification(''person'', ''Caio Silva'', null, repeat(''d'', 30), ''{}'')') $$, 'P0001', 'request_pending', 'pending');
select is(pg_temp.as_user('caio', 'select status, kind, legal_name, can_request from my_verification()'),
          '[{"kind":"company","status":"pending","can_request":false,"legal_name":"Caio Ltda"}]', 'pending request shown');
select lives_ok($$ select pg_temp.run_as('caio', 'select cancel_verification_request()') $$, 'cancel');
select is(pg_temp.val_as('caio', 'select status from my_verification()'), null, 'gone');
select pg_temp.run_as('caio', 'select request_verification(''person'', ''Caio Silva'', null, repeat(''d'', 30), ''{}'')');
select operator_decide_verification((select id from verification_requests where user_id = pg_temp.uid('caio')), 'reject', null, 'Faltam links');
select throws_ok($$ select pg_temp.run_as('caio', 'select request_verification(''person'', ''Caio Silva'', null, repeat(''d'', 30), ''{}'')') $$, 'P0001', 'cooldown_active', 'seven days after a rejection');
select is(pg_temp.as_user('caio', 'select status, decision_note, can_request, retry_after = reviewed_at + interval ''7 days'' as week from my_verification()'),
          '[{"week":true,"status":"rejected","can_request":false,"decision_note":"Faltam links"}]', 'retry_after a week on');
select pg_temp.advance('7 days 1 second');
select lives_ok($$ select pg_temp.run_as('caio', 'select request_verification(''person'', ''Caio Silva'', null, repeat(''d'', 30), ''{}'')') $$, 'after the cooldown');
select operator_decide_verification((select id from verification_requests where user_id = pg_temp.uid('caio') and status = 'pending'), 'approve');
select is((select verified_kind from profiles where id = pg_temp.uid('caio')), 'person', 'badge on the profile');
select throws_ok($$ select pg_temp.run_as('caio', 'select request_verification(''company'', ''Caio Ltda'', ''00.000.000/0001-91'', repeat(''d'', 30), ''{}'')') $$, 'P0001', 'already_verified', 'badge held');
select throws_ok($$ select pg_temp.run_as('caio', 'select operator_decide_verification(gen_random_uuid(), ''approve'')') $$, '42501', null, 'users cannot decide');
select operator_decide_verification((select id from verification_requests where user_id = pg_temp.uid('caio') and status = 'approved'), 'revoke', null, 'Uso indevido');
select is(pg_temp.as_user('caio', 'select badge, status, retry_after = reviewed_at + interval ''30 days'' as month from my_verification()'),
          '[{"badge":null,"month":true,"status":"revoked"}]', 'revocation: thirty days');

-- reports
select pg_temp.setvar('bad', 'eeeeeeee-0000-4000-8000-000000000001');
select pg_temp.run_as('bea', 'select send_message({bad}, {dm}, ''golpe aqui'')');
select throws_ok($$ select pg_temp.run_as('ana', 'select report_user({bea}, {dm}, ''chato'', '''', ''{}'')', 'aal2') $$, 'P0001', 'invalid_reason', 'reason outside the eight');
select throws_ok($$ select pg_temp.run_as('caio', 'select report_user({bea}, {dm}, ''spam'', '''', ''{}'')') $$, 'P0001', 'not_member', 'not from a stranger''s seat');
select lives_ok($$ select pg_temp.run_as('ana', 'select report_user({bea}, {dm}, ''golpe'', '' detalhes '', array[{bad}]::uuid[])', 'aal2') $$, 'report');
select lives_ok($$ select pg_temp.run_as('ana', 'select report_user({caio}, null, ''outro'', '''', ''{}'')', 'aal2') $$, 'report without a conversation');
select pg_temp.run_as('bea', 'select delete_message_for_all({bad})');
select is((select body || '|' || flagged from report_evidence where message_id = pg_temp.uid('bad')), 'golpe aqui|true', 'the copy survives deletion');
insert into reports (reporter, reported, reason, created_at) select pg_temp.uid('ana'), pg_temp.uid('caio'), 'spam', private.clock() from generate_series(1, 18);
select throws_ok($$ select pg_temp.run_as('ana', 'select report_user({caio}, null, ''spam'', '''', ''{}'')', 'aal2') $$, 'P0001', 'too_many_reports', 'daily cap');
select pg_temp.advance('1 day 1 second');
select lives_ok($$ select pg_temp.run_as('ana', 'select report_user({caio}, null, ''spam'', '''', ''{}'')', 'aal2') $$, 'next day');
select throws_ok($$ select pg_temp.as_user('bea', 'select count(*) as n from reports') $$, '42501', null, 'reports are nobody''s to read');

-- export: own messages and own reports, not others'
select pg_temp.setvar('export', pg_temp.val_as('ana', 'select export_my_data()', 'aal2'));
select is((select array_agg(k order by k) from jsonb_object_keys(pg_temp.var('export')::jsonb) k),
          array['blocks', 'call_history', 'contacts', 'devices', 'exported_at', 'groups', 'legal_acceptances', 'messages_sent', 'profile', 'reports_made', 'verification_requests'],
          'export sections');
select is((select count(*)::int from jsonb_array_elements(pg_temp.var('export')::jsonb -> 'messages_sent') m where m ->> 'body' = 'golpe aqui' or m ->> 'body' = 'voltei'),
          0, 'no messages of others');
select is(jsonb_array_length(pg_temp.var('export')::jsonb -> 'messages_sent'), 1, 'own message');
select is(jsonb_array_length(pg_temp.var('export')::jsonb -> 'reports_made'), 21, 'own reports');
select is(jsonb_array_length(pg_val) , 0, 'none against bea') from (select pg_temp.val_as('bea', 'select export_my_data()')::jsonb -> 'reports_made' as pg_val) x;

-- account removal
select throws_ok($$ select pg_temp.run_as('bea', 'select delete_my_account(''excluir'')') $$, 'P0001', 'confirmation_required', 'exact word');
select is(pg_temp.val_as('ana', 'select login_is_recent()', 'aal2'), 'true', 'fresh password sign-in with the second factor');
create function pg_temp.old_claims() returns void language sql as $$
  select set_config('request.jwt.claims', jsonb_build_object('sub', pg_temp.var('bea'), 'role', 'authenticated', 'aal', 'aal1',
    'session_id', pg_temp.var('bea_session'),
    'amr', jsonb_build_array(jsonb_build_object('method', 'password', 'timestamp', floor(extract(epoch from private.clock() - interval '11 minutes'))::bigint))
  )::text, true)
$$;
select pg_temp.old_claims();
set local role authenticated;
select is(login_is_recent(), false, 'eleven minutes ago is not recent');
select throws_ok($$ select delete_my_account('EXCLUIR') $$, 'P0001', 'recent_login_required', 'old sign-in');
reset role;

select pg_temp.setvar('g', pg_temp.val_as('bea', 'select create_group(''Da Bea'', array[{ana}]::uuid[])'));
select pg_temp.run_as('ana', 'select send_message(gen_random_uuid(), {dm}, ''fica comigo'')', 'aal2');
select pg_temp.run_as('bea', 'select send_message(gen_random_uuid(), {dm}, ''tchau'')');
select lives_ok($$ select pg_temp.run_as('bea', 'select delete_my_account(''EXCLUIR'')') $$, 'account removed');
select is(pg_temp.as_user('ana', 'select last_body from my_chat_summaries() where conversation_id = {dm}', 'aal2'),
          '[{"last_body":"fica comigo"}]', 'the summary falls back to the newest remaining message');
select ok(not exists (select 1 from auth.users where id = pg_temp.uid('bea')), 'auth user gone');
select ok(not exists (select 1 from profiles where id = pg_temp.uid('bea')), 'profile gone');
select is((select count(*)::int from messages where sender_id = pg_temp.uid('bea')), 0, 'her messages gone');
select is((select count(*)::int from messages where sender_id = pg_temp.uid('ana') and conversation_id = pg_temp.uid('dm')), 2, 'messages others sent stay');
select is((select role from conversation_members where conversation_id = pg_temp.uid('g') and user_id = pg_temp.uid('ana')), 'admin', 'another member takes over her group');
select ok(exists (select 1 from reports where reporter = pg_temp.uid('ana') and reported = pg_temp.uid('bea')), 'reports about her are kept');
select ok(exists (select 1 from access_log where user_id = pg_temp.uid('bea') and event = 'account_deleted'), 'access record kept');
select is(pg_temp.as_user('ana', 'select other_user_id = {bea} as bea from my_chat_summaries() where conversation_id = {dm}', 'aal2'), '[{"bea":true}]', 'the other person keeps the conversation');

-- rate limits
select lives_ok($$ select pg_temp.run_as('caio', 'select count(*) from generate_series(1, 60) g cross join lateral find_profile(''ana'' || left(g::text, 0)) f') $$, '60 look-ups a minute');
select throws_ok($$ select pg_temp.run_as('caio', 'select * from find_profile(''ana'')') $$, 'P0001', 'rate_limited', 'the 61st is refused');
select pg_temp.advance('61 seconds');
select lives_ok($$ select pg_temp.run_as('caio', 'select * from find_profile(''ana'')') $$, 'a minute later it works again');

select * from finish();
