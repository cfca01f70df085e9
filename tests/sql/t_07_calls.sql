-- One-to-one call records from both sides, group call admission, active calls and history.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);
select pg_temp.setvar('c1', 'cccccccc-0000-4000-8000-000000000001');
select pg_temp.setvar('c2', 'cccccccc-0000-4000-8000-000000000002');

-- a completed call: the caller starts, both record their own end
select lives_ok($$ select pg_temp.run_as('ana', 'select call_start_direct({c1}, {dm}, true)') $$, 'start');
select lives_ok($$ select pg_temp.run_as('ana', 'select call_start_direct({c1}, {dm}, true)') $$, 'start again is harmless');
select pg_temp.advance('2 minutes');
select lives_ok($$ select pg_temp.run_as('bea', 'select call_end_direct({c1}, ''completed'', 100)') $$, 'the callee records the end');
select lives_ok($$ select pg_temp.run_as('ana', 'select call_end_direct({c1}, ''completed'', 9999)') $$, 'the caller too, with too many seconds');
select is(pg_temp.as_user('ana', 'select kind, video, duration_seconds, started_by = {ana} as mine, other_user_id = {bea} as other, end_reason, answered_at is not null as answered, ended_at is not null as ended from my_call_history()'),
          '[{"kind":"direct","mine":true,"ended":true,"other":true,"video":true,"answered":true,"end_reason":"completed","duration_seconds":120}]',
          'caller''s history: seconds bounded by the time since the start');
select is(pg_temp.as_user('bea', 'select kind, duration_seconds, other_user_id = {ana} as other, other_name, answered_at is not null as answered from my_call_history()'),
          '[{"kind":"direct","other":true,"answered":true,"other_name":"Ana","duration_seconds":100}]', 'callee''s history with own seconds');

-- the callee's decline arriving before the start is kept and attached
select lives_ok($$ select pg_temp.run_as('bea', 'select call_end_direct({c2}, ''declined'', 0)') $$, 'early end');
select lives_ok($$ select pg_temp.run_as('ana', 'select call_start_direct({c2}, {dm}, false)') $$, 'late start');
select is(pg_temp.as_user('bea', 'select end_reason, answered_at from my_call_history() where call_id = {c2}'),
          '[{"end_reason":"declined","answered_at":null}]', 'the decline belongs to the call');
select throws_ok($$ select pg_temp.run_as('caio', 'select call_end_direct({c2}, ''completed'', 5)') $$, 'P0001', 'not_member', 'a stranger cannot end it');
select pg_temp.run_as('caio', 'select call_end_direct(gen_random_uuid(), ''missed'', 0) from generate_series(1, 80)');
select is((select count(*)::int from call_early_ends where user_id = pg_temp.uid('caio')), 50, 'early ends of one person are capped');
select throws_ok($$ select pg_temp.run_as('ana', 'select call_end_direct({c2}, ''whatever'', 5)') $$, 'P0001', 'invalid_end_reason', 'unknown reason');
select is(pg_temp.as_user('caio', 'select * from my_call_history()'), '[]', 'strangers see no history');
select throws_ok($$ select pg_temp.run_as('caio', 'select call_start_direct(gen_random_uuid(), {dm}, false)') $$, 'P0001', 'not_member', 'stranger start');
insert into blocks (blocker, blocked) values (pg_temp.uid('bea'), pg_temp.uid('ana'));
select throws_ok($$ select pg_temp.run_as('ana', 'select call_start_direct(gen_random_uuid(), {dm}, false)') $$, 'P0001', 'blocked', 'blocked start');
delete from blocks;

-- feeds of calls: visible to the conversation's people only
select is((pg_temp.as_user('bea', 'select count(*) as n from calls') -> 0 ->> 'n')::int, 2, 'bea sees the two calls');
select is((pg_temp.as_user('caio', 'select count(*) as n from calls') -> 0 ->> 'n')::int, 0, 'caio none');
select is((pg_temp.as_user('caio', 'select count(*) as n from call_participants') -> 0 ->> 'n')::int, 0, 'nor their participants');

-- clearing is per person
select lives_ok($$ select pg_temp.run_as('ana', 'select clear_call_history()') $$, 'ana clears');
select is(pg_temp.as_user('ana', 'select * from my_call_history()'), '[]', 'ana''s list is empty');
select is(jsonb_array_length(pg_temp.as_user('bea', 'select * from my_call_history()')), 2, 'bea keeps hers');

-- group calls: admission up to six live people
do $$
declare
  i int;
begin
  for i in 1..7 loop
    perform pg_temp.mk_user('par' || i);
    perform pg_temp.befriend('ana', 'par' || i);
  end loop;
end
$$;
select pg_temp.setvar('pars', (select array_agg(pg_temp.uid('par' || i))::text from generate_series(1, 7) i));
select pg_temp.setvar('g', pg_temp.val_as('ana', $$ select create_group('Chamada', {pars}::uuid[]) $$));
select is(pg_temp.as_user('par1', 'select is_new from call_join_group({g}, true)'), '[{"is_new":true}]', 'first one starts the call');
select pg_temp.setvar('gc', (select id::text from calls where conversation_id = pg_temp.uid('g')));
select is(pg_temp.as_user('par2', 'select joined_call_id, is_new from call_join_group({g}, false)'),
          jsonb_build_array(jsonb_build_object('joined_call_id', pg_temp.var('gc'), 'is_new', false)), 'the next joins it');
select pg_temp.run_as('par' || i, 'select call_join_group({g}, false)') from generate_series(3, 6) i;
select throws_ok($$ select pg_temp.run_as('par7', 'select call_join_group({g}, false)') $$, 'P0001', 'call_full', 'a seventh person');
select lives_ok($$ select pg_temp.run_as('par6', 'select call_join_group({g}, false)') $$, 'a participant rejoining is fine');
select throws_ok($$ select pg_temp.run_as('caio', 'select call_join_group({g}, false)') $$, 'P0001', 'not_member', 'a non-member');
select throws_ok($$ select pg_temp.run_as('caio', 'select call_heartbeat({gc})') $$, 'P0001', 'not_member', 'a non-member heartbeat');
select is(pg_temp.as_user('ana', 'select conversation_id = {g} as g, video, jsonb_array_length(participants) as n, participants -> 0 ->> ''name'' like ''Par_'' as named from active_calls()'),
          '[{"g":true,"n":6,"named":true,"video":true}]', 'active_calls lists the six with names');

-- stale participants stop counting; the call goes on with those who beat
select pg_temp.advance('40 seconds');
select pg_temp.run_as('par' || i, 'select call_heartbeat({gc})') from generate_series(1, 3) i;
select pg_temp.advance('30 seconds');
select is((pg_temp.as_user('ana', 'select jsonb_array_length(participants) as n from active_calls()') -> 0 ->> 'n')::int, 3, 'only live participants are listed');
select is(pg_temp.as_user('par7', 'select is_new from call_join_group({g}, false)'), '[{"is_new":false}]', 'now there is room');

-- a dropped participant comes back with its next heartbeat; one who left does not
select lives_ok($$ select pg_temp.run_as('par4', 'select call_heartbeat({gc})') $$, 'dropped participant beats again');
select is((pg_temp.as_user('ana', 'select jsonb_array_length(participants) as n from active_calls()') -> 0 ->> 'n')::int, 5, 'and is listed again');
select pg_temp.run_as('par4', 'select call_leave_group({gc})');
select throws_ok($$ select pg_temp.run_as('par4', 'select call_heartbeat({gc})') $$, 'P0001', 'not_member', 'after leaving, a heartbeat does not readmit');

-- leaving; the last one out ends the call
select pg_temp.run_as('par' || i, 'select call_leave_group({gc})') from generate_series(1, 3) i;
select is(pg_temp.as_user('ana', 'select count(*) as n from active_calls()'), '[{"n":1}]', 'still running with p7');
select pg_temp.run_as('par7', 'select call_leave_group({gc})');
select is(pg_temp.as_user('ana', 'select * from active_calls()'), '[]', 'ended');
select ok((select ended_at is not null and duration_seconds = 70 from calls where id = pg_temp.uid('gc')), 'end time and duration recorded');
select is(pg_temp.as_user('ana', 'select kind, i_joined, participant_count, group_name from my_call_history() where call_id = {gc}'),
          '[{"kind":"group","i_joined":false,"group_name":"Chamada","participant_count":7}]', 'group history row for a member who did not join');
select is(pg_temp.as_user('par1', 'select i_joined from my_call_history() where call_id = {gc}'), '[{"i_joined":true}]', 'and for one who did');
select is(pg_temp.as_user('par1', 'select is_new from call_join_group({g}, false)'), '[{"is_new":true}]', 'a new call starts afterwards');

select * from finish();
