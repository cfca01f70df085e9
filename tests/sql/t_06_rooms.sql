-- Join rules of the private rooms: "conv:" + direct conversation, "call:" + group.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select pg_temp.setvar('dm', pg_temp.befriend('ana', 'bea')::text);
select pg_temp.befriend('ana', 'caio');
select pg_temp.setvar('g', pg_temp.val_as('ana', $$ select create_group('Grupo', array[{bea}, {caio}]::uuid[]) $$));
insert into realtime.messages (topic, extension, payload, event, private)
values ('conv:' || pg_temp.var('dm'), 'broadcast', '{}', 'typing', true),
       ('call:' || pg_temp.var('g'), 'broadcast', '{}', 'gcall', true);

-- what the realtime service does on a private join: read and write under the topic
create function pg_temp.can_join(p_who text, p_topic text, p_aal text default 'aal1') returns text
language plpgsql as $$
declare
  v_read bigint;
  v_write text := 'yes';
begin
  perform set_config('realtime.topic', p_topic, true);
  v_read := (pg_temp.as_user(p_who, format('select count(*) as n from realtime.messages where topic = %L', p_topic), p_aal) -> 0 ->> 'n')::bigint;
  begin
    perform pg_temp.run_as(p_who, format($f$insert into realtime.messages (topic, extension, payload, event, private) values (%L, 'broadcast', '{}', 'x', true)$f$, p_topic), p_aal);
  exception when insufficient_privilege then
    v_write := 'no';
  end;
  perform set_config('realtime.topic', '', true);
  return case when v_read > 0 then 'read' else 'noread' end || '/' || v_write;
end
$$;

select is(pg_temp.can_join('ana', 'conv:' || pg_temp.var('dm')), 'read/yes', 'one of the two joins the direct room');
select is(pg_temp.can_join('bea', 'conv:' || pg_temp.var('dm')), 'read/yes', 'the other one too');
select is(pg_temp.can_join('caio', 'conv:' || pg_temp.var('dm')), 'noread/no', 'a stranger does not');
select is(pg_temp.can_join('ana', 'conv:' || pg_temp.var('g')), 'noread/no', 'a group id is no direct room');
select is(pg_temp.can_join('ana', 'conv:not-a-uuid'), 'noread/no', 'a malformed topic is a refusal, not an error');
select is(pg_temp.can_join('ana', 'conv:' || upper(pg_temp.var('dm')) || '; drop table messages'), 'noread/no', 'nor anything appended');
select is(pg_temp.can_join('ana', 'outra:' || pg_temp.var('dm')), 'noread/no', 'unknown topics are closed');

insert into blocks (blocker, blocked) values (pg_temp.uid('bea'), pg_temp.uid('ana'));
select is(pg_temp.can_join('ana', 'conv:' || pg_temp.var('dm')), 'noread/no', 'not across a block');
select is(pg_temp.can_join('bea', 'conv:' || pg_temp.var('dm')), 'noread/no', 'for either side');
delete from blocks;
delete from contacts where pg_temp.uid('bea') in (requester, addressee);
select is(pg_temp.can_join('ana', 'conv:' || pg_temp.var('dm')), 'noread/no', 'nor once they are no longer contacts');

-- group call room: live participants of the group's running call only
select is(pg_temp.can_join('bea', 'call:' || pg_temp.var('g')), 'noread/no', 'no call running: closed');
select pg_temp.setvar('call', pg_temp.val_as('ana', 'select joined_call_id from call_join_group({g}, false)'));
select is(pg_temp.can_join('ana', 'call:' || pg_temp.var('g')), 'read/yes', 'a participant joins');
select is(pg_temp.can_join('bea', 'call:' || pg_temp.var('g')), 'noread/no', 'a member who did not join the call does not');
select is(pg_temp.can_join('ana', 'call:' || pg_temp.var('call')), 'noread/no', 'the call id is not the topic');
select pg_temp.run_as('bea', 'select call_join_group({g}, false)');
select is(pg_temp.can_join('bea', 'call:' || pg_temp.var('g')), 'read/yes', 'after joining, bea does');
select pg_temp.advance('61 seconds');
select pg_temp.run_as('ana', 'select call_heartbeat({call})');
select is(pg_temp.can_join('bea', 'call:' || pg_temp.var('g')), 'noread/no', 'a participant without heartbeats drops out');
select is(pg_temp.can_join('ana', 'call:' || pg_temp.var('g')), 'read/yes', 'the one who kept beating stays');
select pg_temp.run_as('ana', 'select call_leave_group({call})');
select is(pg_temp.can_join('ana', 'call:' || pg_temp.var('g')), 'noread/no', 'after leaving: closed');

-- second factor and suspension close the rooms too
select pg_temp.setvar('dm2', pg_temp.befriend('ana', 'bea')::text);
insert into auth.mfa_factors (id, user_id, factor_type, status, created_at, updated_at)
values (gen_random_uuid(), pg_temp.uid('ana'), 'totp', 'verified', now(), now());
select is(pg_temp.can_join('ana', 'conv:' || pg_temp.var('dm'), 'aal1'), 'noread/no', 'an aal1 session of a 2FA account is refused');
select is(pg_temp.can_join('ana', 'conv:' || pg_temp.var('dm'), 'aal2'), 'read/yes', 'at aal2 it joins');
insert into suspensions (user_id, reason) values (pg_temp.uid('bea'), 'spam');
select is(pg_temp.can_join('bea', 'conv:' || pg_temp.var('dm')), 'noread/no', 'a suspended account is refused');

select * from finish();
