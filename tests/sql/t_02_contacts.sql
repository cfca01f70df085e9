-- Contact requests, acceptance through the table, removal, blocks, lookups.
select no_plan();

select from pg_temp.mk_user('ana');
select from pg_temp.mk_user('bea');
select from pg_temp.mk_user('caio');
select from pg_temp.mk_user('dani');

select is(pg_temp.val_as('ana', $$ select send_contact_request('bea') $$), 'sent', 'request sent');
select is(pg_temp.val_as('ana', $$ select send_contact_request('bea') $$), 'already_sent', 'twice');
select is(pg_temp.val_as('ana', $$ select send_contact_request('ana') $$), 'self', 'self');
select is(pg_temp.val_as('ana', $$ select send_contact_request('ninguem') $$), 'not_found', 'unknown user name');

select is(pg_temp.as_user('bea', 'select state, username from my_contacts()'),
          '[{"state":"pending_received","username":"ana"}]', 'addressee sees a received request');
select is(pg_temp.as_user('ana', 'select state, username from my_contacts()'),
          '[{"state":"pending_sent","username":"bea"}]', 'requester sees a sent request');
select pg_temp.setvar('ab', (select id::text from contacts where requester = pg_temp.uid('ana')));

-- only the addressee accepts, only pending -> accepted
select throws_ok($$ select pg_temp.run_as('ana', 'update contacts set status = ''accepted'' where id = {ab}') $$,
                 'P0001', 'no_such_contact', 'the requester cannot accept the own request');
select throws_ok($$ select pg_temp.run_as('caio', 'update contacts set status = ''accepted'' where id = {ab}') $$,
                 'P0001', 'no_such_contact', 'a stranger cannot accept it');
select throws_ok($$ select pg_temp.run_as('bea', 'update contacts set requester = {caio} where id = {ab}') $$,
                 '42501', null, 'no other column changes');
select ok(not exists (select 1 from conversations where kind = 'direct' and pg_temp.uid('ana') in (user_low, user_high)), 'no conversation before acceptance');
select lives_ok($$ select pg_temp.run_as('bea', 'update contacts set status = ''accepted'' where id = {ab}') $$, 'addressee accepts');
select ok(exists (select 1 from conversations c where c.kind = 'direct'
                   and pg_temp.uid('ana') in (c.user_low, c.user_high) and pg_temp.uid('bea') in (c.user_low, c.user_high)),
          'acceptance creates the direct conversation');
select is((select count(*)::int from conversation_members m join conversations c on c.id = m.conversation_id
            where c.kind = 'direct' and pg_temp.uid('ana') in (c.user_low, c.user_high)), 2, 'with both members');
select throws_ok($$ select pg_temp.run_as('bea', 'update contacts set status = ''accepted'' where id = {ab}') $$,
                 'P0001', 'no_such_contact', 'accepting twice says nothing changed');
select is(pg_temp.val_as('ana', $$ select send_contact_request('bea') $$), 'already_contact', 'already contacts');
select is(pg_temp.as_user('caio', 'select * from contacts'), '[]', 'strangers see no contact rows');

-- the reverse request becomes an acceptance
select is(pg_temp.val_as('caio', $$ select send_contact_request('ana') $$), 'sent', 'caio asks ana');
select is(pg_temp.val_as('ana', $$ select send_contact_request('caio') $$), 'accepted', 'ana asking back accepts');
select is((select status from contacts where requester = pg_temp.uid('caio')), 'accepted', 'row accepted');

-- removal by either party, loudly when nothing matched
select throws_ok($$ select pg_temp.run_as('dani', 'delete from contacts where id = {ab}') $$,
                 'P0001', 'no_such_contact', 'a stranger cannot remove it');
select lives_ok($$ select pg_temp.run_as('ana', 'delete from contacts where id = {ab}') $$, 'a party removes it');
select throws_ok($$ select pg_temp.run_as('ana', 'delete from contacts where id = {ab}') $$,
                 'P0001', 'no_such_contact', 'removing twice says nothing changed');

-- find_profile relations
select is(pg_temp.as_user('ana', $$ select relation from find_profile('caio') $$), '[{"relation":"contact"}]', 'contact');
select is(pg_temp.as_user('ana', $$ select relation from find_profile('ana') $$), '[{"relation":"self"}]', 'self');
select is(pg_temp.as_user('ana', $$ select relation from find_profile('bea') $$), '[{"relation":"none"}]', 'none');
select is(pg_temp.val_as('dani', $$ select send_contact_request('ana') $$), 'sent', 'dani asks ana');
select is(pg_temp.as_user('ana', $$ select relation from find_profile('dani') $$), '[{"relation":"pending_received"}]', 'pending_received');
select is(pg_temp.as_user('dani', $$ select relation from find_profile('ana') $$), '[{"relation":"pending_sent"}]', 'pending_sent');
select is(pg_temp.as_user('ana', $$ select * from find_profile('ninguem') $$), '[]', 'nobody: empty list');
select ok(not (pg_temp.as_user('ana', $$ select * from find_profile('caio') $$) -> 0 ? 'email'), 'no e-mail in a found profile');

-- blocks: contacts in both directions go, including pending ones; not revealed to the blocked person
select lives_ok($$ select pg_temp.run_as('ana', 'select block_user({dani})') $$, 'ana blocks dani (pending request)');
select lives_ok($$ select pg_temp.run_as('ana', 'select block_user({caio})') $$, 'ana blocks caio (contact)');
select is((select count(*)::int from contacts where pg_temp.uid('ana') in (requester, addressee)), 0, 'all contact rows with them are gone');
select is(pg_temp.as_user('ana', $$ select relation from find_profile('caio') $$), '[{"relation":"blocked"}]', 'blocker sees blocked');
select is(pg_temp.as_user('caio', $$ select * from find_profile('ana') $$), '[]', 'the blocked person does not find the blocker');
select is(pg_temp.val_as('caio', $$ select send_contact_request('ana') $$), 'not_found', 'nor can ask: answered as unknown');
select is(pg_temp.val_as('ana', $$ select send_contact_request('caio') $$), 'you_blocked', 'the blocker is told');
select is(pg_temp.as_user('ana', 'select username from my_blocks() order by username'),
          '[{"username":"caio"},{"username":"dani"}]', 'my_blocks');
select throws_ok($$ select pg_temp.run_as('ana', 'select block_user({ana})') $$, 'P0001', 'cannot_block_self', 'self block');
select lives_ok($$ select pg_temp.run_as('ana', 'select unblock_user({caio})') $$, 'unblock');
select is(pg_temp.as_user('ana', $$ select relation from find_profile('caio') $$), '[{"relation":"none"}]', 'unblocking does not restore the contact');

-- accepting between blocked people is refused
select is(pg_temp.val_as('bea', $$ select send_contact_request('ana') $$), 'sent', 'bea asks ana again');
insert into blocks (blocker, blocked) values (pg_temp.uid('bea'), pg_temp.uid('ana'));
select throws_ok($$ select pg_temp.run_as('ana', 'update contacts set status = ''accepted'' where requester = {bea}') $$,
                 'P0001', 'blocked', 'no acceptance across a block');

select * from finish();
