-- Sign-up profile, user names, own-profile edits and terms acceptance.
select no_plan();

select pg_temp.mk_user('ana');
select pg_temp.mk_user('bea');

select is((select username || '|' || display_name || '|' || status from profiles where id = pg_temp.uid('ana')),
          'ana|Ana|Online', 'sign-up metadata makes the profile');
select ok(exists (select 1 from legal_acceptances where user_id = pg_temp.uid('ana') and version = '2026-11-beta-8'),
          'terms accepted at sign-up are recorded');

-- sign-up refusals: malformed, reserved, taken regardless of case
select throws_ok($$ insert into auth.users (id, raw_user_meta_data) values (gen_random_uuid(), '{"username":"a b"}') $$,
                 'P0001', 'invalid_username', 'malformed user name fails the sign-up');
select throws_ok($$ insert into auth.users (id, raw_user_meta_data) values (gen_random_uuid(), '{"username":"admin"}') $$,
                 'P0001', 'invalid_username', 'reserved user name fails the sign-up');
select throws_ok($$ insert into auth.users (id, raw_user_meta_data) values (gen_random_uuid(), '{"username":"ANA"}') $$,
                 'P0001', 'username_taken', 'user names are unique without regard to case');

-- availability, also for anonymous callers
select results_eq(
  $$ select u, (select username_available(u)) from (values ('ana'), ('nova.pessoa'), ('ab'), ('Caps'), ('suporte')) v(u) $$,
  $$ values ('ana', false), ('nova.pessoa', true), ('ab', false), ('Caps', false), ('suporte', false) $$,
  'username_available');
select is(pg_temp.val_as('ana', $$ select username_available('livre_1') $$), 'true', 'available to a signed-in caller');
set local role anon;
select is(username_available('livre_1'), true, 'available to an anonymous caller');
reset role;

-- own row only
select is(jsonb_array_length(pg_temp.as_user('ana', 'select * from profiles')), 1, 'a user reads only the own profile');
select throws_ok($$ select pg_temp.run_as('ana', 'update profiles set display_name = ''X'' where id = {bea}') $$,
                 'P0001', 'no_such_profile', 'updating another profile changes nothing and says so');
select is((select display_name from profiles where id = pg_temp.uid('bea')), 'Bea', 'other profile untouched');

-- edits the profile editor makes
select lives_ok($$ select pg_temp.run_as('ana', 'update profiles set display_name = ''  Ana Maria '', status = ''Ocupado'', personal_message = ''oi'' where id = {ana}') $$,
                'own profile update');
select is((select display_name || '|' || status from profiles where id = pg_temp.uid('ana')), 'Ana Maria|Ocupado', 'trimmed and stored');

select throws_ok(format($$ select pg_temp.run_as('ana', %L) $$, 'update profiles set ' || c || ' where id = {ana}'), 'P0001', code, c)
  from (values ('display_name = ''''', 'invalid_display_name'),
               ('display_name = repeat(''x'', 41)', 'invalid_display_name'),
               ('personal_message = repeat(''x'', 141)', 'invalid_personal_message'),
               ('status = ''Dormindo''', 'invalid_status'),
               ('avatar_url = ''\\evil\share\a.png''', 'invalid_url'),
               ('avatar_url = ''file:///etc/passwd''', 'invalid_url'),
               ('avatar_url = ''https://evil.example/storage/v1/object/public/avatars/'' || {ana} || ''/avatar_1.png''', 'invalid_url'),
               ('avatar_url = ''https://proj.example.co/storage/v1/object/public/avatars/'' || {bea} || ''/avatar_1.png''', 'invalid_url'),
               ('avatar_url = ''https://proj.example.co/storage/v1/object/public/avatars/'' || {ana} || ''/../x.png''', 'invalid_url'),
               ('avatar_url = ''https://proj.example.co.evil.example/storage/v1/object/public/avatars/'' || {ana} || ''/avatar_1.png''', 'invalid_url'),
               ('avatar_url = ''https://proj.example.co@evil.example/storage/v1/object/public/avatars/'' || {ana} || ''/avatar_1.png''', 'invalid_url')
       ) v(c, code);

-- When the token's issuer does not tell the project's address, only the
-- configured one is accepted, and without it none.
create function pg_temp.picture_ok(p_iss text, p_url text) returns boolean
language plpgsql as $$
declare
  v boolean;
begin
  perform set_config('request.jwt.claims', jsonb_build_object('sub', pg_temp.var('ana'), 'iss', p_iss)::text, true);
  v := private.valid_picture_url(replace(p_url, '{ana}', pg_temp.var('ana')), 'avatars', pg_temp.uid('ana'));
  perform set_config('request.jwt.claims', '', true);
  return v;
end
$$;
select is(pg_temp.picture_ok('murmelwick', 'https://evil.example/storage/v1/object/public/avatars/{ana}/avatar_1.png'), false,
          'unknown issuer, no setting: a foreign storage-shaped URL is refused');
select is(pg_temp.picture_ok('murmelwick', 'https://proj.example.co/storage/v1/object/public/avatars/{ana}/avatar_1.png'), false,
          'unknown issuer, no setting: nothing is accepted');
insert into private.settings (key, value) values ('public_url', 'https://media.proj.example')
  on conflict (key) do update set value = excluded.value;
select is(pg_temp.picture_ok('murmelwick', 'https://media.proj.example/storage/v1/object/public/avatars/{ana}/avatar_1.png'), true,
          'the configured public address is accepted');
select is(pg_temp.picture_ok('https://proj.example.co/auth/v1', 'https://proj.example.co/storage/v1/object/public/avatars/{ana}/avatar_1.png'), false,
          'the setting wins over the issuer');
select is(pg_temp.picture_ok('murmelwick', 'https://media.proj.example:444/storage/v1/object/public/avatars/{ana}/avatar_1.png'), false,
          'another port of the configured host is refused');
delete from private.settings where key = 'public_url';

select lives_ok($$ select pg_temp.run_as('ana', 'update profiles set avatar_url = ''https://proj.example.co/storage/v1/object/public/avatars/'' || {ana} || ''/avatar_1700000000000.png'' where id = {ana}') $$,
                'own public avatar URL accepted');
select lives_ok($$ select pg_temp.run_as('ana', 'update profiles set avatar_url = null where id = {ana}') $$, 'avatar cleared');

-- columns a client may not write
select throws_ok($$ select pg_temp.run_as('ana', 'update profiles set username = ''outra'' where id = {ana}') $$,
                 '42501', null, 'user name cannot change');
select throws_ok($$ select pg_temp.run_as('ana', 'update profiles set verified_kind = ''person'' where id = {ana}') $$,
                 '42501', null, 'nobody gives a badge to themselves');
select throws_ok($$ select pg_temp.run_as('ana', 'insert into profiles (id, username, display_name) values (gen_random_uuid(), ''zz9'', ''Z'')') $$,
                 '42501', null, 'no profile inserts by clients');
select throws_ok($$ select pg_temp.run_as('ana', 'delete from profiles where id = {ana}') $$,
                 '42501', null, 'no profile deletes by clients');

-- terms
select is(pg_temp.val_as('bea', $$ select has_accepted_legal('2026-11-beta-8') $$), 'true', 'has_accepted_legal');
delete from legal_acceptances where user_id = pg_temp.uid('bea');
select is(pg_temp.val_as('bea', $$ select has_accepted_legal('2026-11-beta-8') $$), 'false', 'not accepted');
select lives_ok($$ select pg_temp.run_as('bea', 'select record_legal_acceptance(''2026-11-beta-8'')') $$, 'record');
select lives_ok($$ select pg_temp.run_as('bea', 'select record_legal_acceptance(''2026-11-beta-8'')') $$, 'record again is fine');
select is(pg_temp.val_as('bea', $$ select has_accepted_legal('2026-11-beta-8') $$), 'true', 'now accepted');
select throws_ok($$ select pg_temp.run_as('bea', 'select record_legal_acceptance(''2020-01'')') $$, 'P0001', 'unknown_terms_version', 'unknown version');

select * from finish();
